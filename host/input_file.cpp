#include "host/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvex::host {
namespace {

// Closes the descriptor it opened; standard input is left open.
class InputDescriptor {
  public:
    explicit InputDescriptor(const std::string& path)
        : m_fd(path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC)),
          m_owned(path != "-") {}
    InputDescriptor(const InputDescriptor&) = delete;
    InputDescriptor& operator=(const InputDescriptor&) = delete;
    ~InputDescriptor() {
        if (m_owned && m_fd >= 0) ::close(m_fd);
    }
    int fd() const { return m_fd; }

  private:
    int m_fd;
    bool m_owned;
};

}  // namespace

InputFile ReadInput(const std::string& path) {
    auto failure = [&path](int error) {
        std::string name = path == "-" ? std::string("standard input") : path;
        return InputFile{std::nullopt, name + ": " + std::strerror(error)};
    };
    InputDescriptor input(path);
    if (input.fd() < 0) return failure(errno);
    std::string content;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(input.fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errno);
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return InputFile{std::move(content), {}};
}

}  // namespace tarvex::host
