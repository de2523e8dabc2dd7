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
constexpr std::uint64_t kStretch = std::uint64_t{1} << 20;
constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;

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

// The file is written beside itself under a name of its own, flushed to the disk and renamed
// over the old one, and the folder flushed: whatever stops the write (a full disk, a crash),
// the old file stays whole until the new one is. A link in the file's place is replaced, never
// written through.
std::optional<FileError> LinuxFileSystem::WriteNewFrom(const std::string& path, std::uint64_t total,
                                                       const NextPiece& next) {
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
    // Blocks reserved in one step before a large write spare the file system a reservation
    // for each page it takes (about a third of the write's time on ext4). The size stays that of
    // what is written; where this cannot be done, the write goes on as it is.
    if (total >= kPreallocateFrom) {
        ::fallocate(file.Get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(total));
    }
    // The pieces go out in stretches that end on whole multiples of kStretch in the file. One
    // write of a large message has the page cache take it in folios of megabytes, which on a
    // virtual machine that hands its free memory back to the host now and then come from
    // memory the host must give again page by page: a write of tens of milliseconds then
    // takes several times as long. Stretches of a megabyte take folios small enough to come
    // from memory in use. Each piece goes before the next is asked for, which may reuse its
    // memory.
    std::uint64_t done = 0;     // bytes written
    std::uint64_t flushed = 0;  // bytes whose writeback has been started
    for (;;) {
        Expected<std::string_view, FileError> piece = next();
        if (!piece) {
            FileError error = std::move(piece.error());
            file.Close();
            ::unlink(temporary.c_str());
            return error;
        }
        if (piece->empty()) break;
        for (std::string_view rest = *piece; !rest.empty();) {
            auto length = static_cast<std::size_t>(
                std::min<std::uint64_t>(rest.size(), (done / kStretch + 1) * kStretch - done));
            ssize_t n = ::write(file.Get(), rest.data(), length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A regular file takes some of every write or says why not; nothing and no
                // reason would have the loop wait for ever.
                if (n == 0) errno = EIO;
                return fail("Cannot write");
            }
            done += static_cast<std::uint64_t>(n);
            rest.remove_prefix(static_cast<std::size_t>(n));
            // The disk starts on what is written while the rest is: the fsync below then
            // waits for the last stretches only, not for the whole file. Only a start; the
            // fsync alone says that the bytes are on the disk, and reports whatever failed on
            // the way.
            if (done - flushed >= kWritebackEvery) {
                ::sync_file_range(file.Get(), static_cast<off_t>(flushed),
                                  static_cast<off_t>(done - flushed), SYNC_FILE_RANGE_WRITE);
                flushed = done;
            }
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
