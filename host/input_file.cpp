#include "host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // Read straight into the text: sized once from a regular file's length, grown
    // geometrically for a pipe, so a large body is neither copied from a buffer nor moved
    // again and again as it grows.
    constexpr std::size_t kStep = 65536;
    std::string content;
    struct stat info {};
    if (::fstat(input.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        content.reserve(static_cast<std::size_t>(info.st_size) + 1);
    }
    std::size_t filled = 0;
    while (true) {
        if (content.capacity() == filled) content.reserve(2 * content.capacity() + kStep);
        content.resize(content.capacity());
        ssize_t n = ::read(input.fd(), content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure(errno);
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return InputFile{std::move(content), {}};
}

}  // namespace tarvex::host
