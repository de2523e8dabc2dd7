#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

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
    // Hands the descriptor on to an owner of its own.
    void Release() { m_fd = -1; }
    // Closes now and reports the close's own failure.
    int Close() {
        int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

  private:
    int m_fd;
};

constexpr std::uint64_t kPreallocateFrom = std::uint64_t{1} << 20;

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
    return WriteNew(path, std::span<const std::string_view>(&bytes, 1));
}

// The file is written beside itself under a name of its own, flushed to the disk and renamed
// over the old one, and the folder flushed: whatever stops the write (a full disk, a crash),
// the old file stays whole until the new one is. A link in the file's place is replaced, never
// written through.
std::optional<FileError> LinuxFileSystem::WriteNew(const std::string& path,
                                                   std::span<const std::string_view> pieces) {
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string start = path.substr(0, slash == std::string::npos ? 0 : slash + 1) + "." +
                        path.substr(slash == std::string::npos ? 0 : slash + 1) + "." +
                        std::to_string(::getpid()) + ".";
    static std::atomic<unsigned> s_serial{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = start + std::to_string(s_serial++) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return ErrorOf(errno, "Cannot create", path);
    Descriptor file(fd);
    auto fail = [&](const std::string& what) {
        FileError error = ErrorOf(errno, what, path);
        file.Close();
        ::unlink(temporary.c_str());
        return error;
    };
    std::vector<iovec> vectors;
    vectors.reserve(pieces.size());
    std::uint64_t total = 0;
    for (std::string_view piece : pieces) {
        if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
        total += piece.size();
    }
    // Blocks reserved in one step before a large write spare the file system a reservation
    // for each page it takes (a third of the write's time on ext4). The size stays that of
    // what is written; where this cannot be done, the write goes on as it is.
    if (total >= kPreallocateFrom) {
        ::fallocate(file.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total));
    }
    // Each writev takes at most IOV_MAX pieces and may stop anywhere inside one.
    for (std::size_t first = 0; first < vectors.size();) {
        int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
        ssize_t n = ::writev(file.Get(), vectors.data() + first, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("Cannot write");
        }
        auto written = static_cast<std::size_t>(n);
        while (first < vectors.size() && written >= vectors[first].iov_len) {
            written -= vectors[first].iov_len;
            ++first;
        }
        if (written > 0) {
            vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + written;
            vectors[first].iov_len -= written;
        }
    }
    if (::fsync(file.Get()) != 0) return fail("Cannot write");
    if (file.Close() != 0) {
        FileError error = ErrorOf(errno, "Cannot close", path);
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        FileError error = ErrorOf(errno, "Cannot create", path);
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename itself lasts once the folder is on the disk; where a folder cannot be flushed,
    // the file is in place all the same.
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() >= 0) ::fsync(directory.Get());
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

namespace {

// The descriptor stays open as long as the file is read, so that what is read is the file that
// was opened, whatever takes its name meanwhile.
class LinuxOpenFile final : public OpenFile {
  public:
    LinuxOpenFile(int fd, std::uint64_t size) : m_fd(fd), m_size(size) {}
    ~LinuxOpenFile() override { ::close(m_fd); }
    LinuxOpenFile(const LinuxOpenFile&) = delete;
    LinuxOpenFile& operator=(const LinuxOpenFile&) = delete;

    std::uint64_t Size() const override { return m_size; }

    // pread leaves the shared file offset alone, so the threads never disturb one another.
    std::size_t Read(std::uint64_t offset, std::span<char> into) const override {
        std::size_t filled = 0;
        while (filled < into.size()) {
            ssize_t n = ::pread(m_fd, into.data() + filled, into.size() - filled,
                                static_cast<off_t>(offset + filled));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            filled += static_cast<std::size_t>(n);
        }
        std::fill(into.begin() + static_cast<std::ptrdiff_t>(filled), into.end(), '\0');
        return filled;
    }

    std::optional<std::uint64_t> CurrentSize() const override {
        struct stat info {};
        if (::fstat(m_fd, &info) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(info.st_size);
    }

  private:
    int m_fd;
    std::uint64_t m_size;
};

}  // namespace

std::shared_ptr<const OpenFile> LinuxFileSystem::Open(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.Get() < 0) return nullptr;
    struct stat info {};
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    // Whoever reads the ranges, the page cache is read ahead for the whole file.
    ::posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto opened =
        std::make_shared<LinuxOpenFile>(file.Get(), static_cast<std::uint64_t>(info.st_size));
    file.Release();
    return opened;
}

}  // namespace tarvex::platform
