#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux.h"
#include "platform/memory.h"

namespace tarvex::platform {
namespace {

FileError ErrorOf(int number, const std::string& what, const std::string& path) {
    return FileError{number, what + " \"" + path + "\": " + std::strerror(number)};
}

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int Get() const { return m_fd; }
    // Closes now and reports the close's own failure.
    int Close() {
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

  private:
    int m_fd;
};

}  // namespace

std::optional<FileAttributes> LinuxFileSystem::Attributes(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileAttributes{S_ISDIR(info.st_mode), (info.st_mode & S_IWUSR) == 0};
}

// SetNormal, Delete and WriteNew act on the name itself, never through a symbolic link: a link
// left in the file's place must not lend its target's permissions or content to the write.
std::optional<FileError> LinuxFileSystem::SetNormal(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return ErrorOf(errno, "Cannot read attributes of", path);
    if (S_ISLNK(info.st_mode)) return std::nullopt;
    if (::chmod(path.c_str(), (info.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0) {
        return ErrorOf(errno, "Cannot change attributes of", path);
    }
    return std::nullopt;
}

std::optional<FileError> LinuxFileSystem::Delete(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return ErrorOf(errno, "Cannot delete", path);
    return std::nullopt;
}

std::optional<FileError> LinuxFileSystem::WriteNew(const std::string& path,
                                                   std::string_view bytes) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::unlink(path.c_str()) != 0) {
        return ErrorOf(errno, "Cannot replace", path);
    }
    Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (file.Get() < 0) return ErrorOf(errno, "Cannot create", path);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(file.Get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ErrorOf(errno, "Cannot write", path);
        }
        written += static_cast<std::size_t>(n);
    }
    if (file.Close() != 0) return ErrorOf(errno, "Cannot close", path);
    return std::nullopt;
}

std::optional<std::string> LinuxFileSystem::ReadAll(const std::string& path) {
    // Without O_NONBLOCK a listed FIFO would wait for a writer for ever; only regular files
    // have a length to read.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // The length is taken once; bytes that can no longer be read (the file shrank) stay zero.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    PreferLargePages(bytes.data(), bytes.capacity());
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::read(file.Get(), bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace tarvex::platform
