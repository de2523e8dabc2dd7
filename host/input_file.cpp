#include "host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "content/codepage.h"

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

std::string Named(const std::string& path) {
    return path == "-" ? std::string("standard input") : path;
}

// Why what is open on fd is no file to read, or nothing. Standard input is taken as given.
std::optional<std::string> NotAFile(const std::string& path, int fd) {
    if (path == "-") return std::nullopt;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return Named(path) + ": " + std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return Named(path) + ": is a folder, not a file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        return Named(path) + ": is a device, not a file";
    }
    return std::nullopt;
}

// Reads until the end, or until stop says the content so far is enough. The text is read
// straight into place: sized once from a regular file's length (at most reserve_at_most),
// grown geometrically for a pipe, so a large body is neither copied from a buffer nor moved
// again and again as it grows.
template <typename Stop>
InputFile Read(const std::string& path, std::size_t reserve_at_most, Stop stop) {
    auto failure = [&path](int error) {
        return InputFile{std::nullopt, Named(path) + ": " + std::strerror(error)};
    };
    // A named pipe blocks in open until its writer comes, which is what reading it means.
    InputDescriptor input(path);
    if (input.fd() < 0) return failure(errno);
    if (std::optional<std::string> refused = NotAFile(path, input.fd())) {
        return InputFile{std::nullopt, std::move(*refused)};
    }
    constexpr std::size_t kStep = 65536;
    std::string content;
    struct stat info {};
    if (::fstat(input.fd(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        content.reserve(std::min(static_cast<std::size_t>(info.st_size) + 1, reserve_at_most));
    }
    std::size_t filled = 0;
    while (!stop(std::string_view(content.data(), filled))) {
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

}  // namespace

InputFile ReadInput(const std::string& path) {
    return Read(path, std::string::npos, [](std::string_view) { return false; });
}

InputFile ReadFirstLineOf(const std::string& path) {
    InputFile file = Read(path, kFirstLineLimit + 1, [](std::string_view content) {
        return content.find('\n') != std::string_view::npos || content.size() > kFirstLineLimit;
    });
    if (!file.content) return file;
    std::string& content = *file.content;
    std::size_t end = content.find('\n');
    if (end == std::string::npos && content.size() > kFirstLineLimit) end = content.size();
    if (end != std::string::npos) content.resize(end);
    if (content.size() > kFirstLineLimit) {
        return InputFile{std::nullopt, Named(path) + ": the first line is longer than 64 KiB"};
    }
    if (content.ends_with('\r')) content.pop_back();
    return file;
}

InputFile MessageText(InputFile bytes, const std::string& source) {
    if (!bytes.content) return bytes;
    std::string& text = *bytes.content;
    if (std::size_t nul = text.find('\0'); nul != std::string::npos) {
        return InputFile{std::nullopt,
                         source + ": holds a NUL byte at offset " + std::to_string(nul) +
                             ", which a message text cannot carry (attach the file instead)",
                         kExitDataError};
    }
    if (!content::IsUtf8(text)) {
        text = content::FromCodePage(text);
        bytes.code_page = true;
    }
    return bytes;
}

std::optional<std::string> UnreadableFile(const std::string& path) {
    // Looked at before it is opened: opening a named pipe would take a writer's place, and
    // what a pipe or a device gives is no file's content to attach.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return path + ": " + std::strerror(errno);
    if (S_ISDIR(status.st_mode)) return path + ": is a folder, not a file";
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
        return path + ": is a device, not a file";
    if (S_ISFIFO(status.st_mode)) return path + ": is a named pipe, not a file";
    if (!S_ISREG(status.st_mode)) return path + ": is not a regular file";
    // O_NONBLOCK: what took the file's place meanwhile must not hold up the check either.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return path + ": " + std::strerror(errno);
    std::optional<std::string> refused = NotAFile(path, fd);
    if (!refused) {
        if (::fstat(fd, &status) != 0) {
            refused = path + ": " + std::strerror(errno);
        } else if (!S_ISREG(status.st_mode)) {
            refused = path + ": is not a regular file";
        }
    }
    ::close(fd);
    return refused;
}

}  // namespace tarvex::host
