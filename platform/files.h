#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "expected.h"

namespace tarvex::platform {

struct FileAttributes {
    bool directory = false;
    bool read_only = false;
};

// The failure of a file operation: the errno value and what failed.
struct FileError {
    int number = 0;
    std::string description;
};

// A regular file opened to be read by ranges, for as long as this lives, from any number of
// threads at once: a reader never moves a shared offset.
class OpenFile {
  public:
    virtual ~OpenFile() = default;
    // The length, taken once when the file was opened.
    virtual std::uint64_t Size() const = 0;
    // Fills `into` with the bytes from `offset` on and returns how many came from the file; the
    // rest of `into` (past a shrunken end, or after a failed read) is zeros.
    virtual std::size_t Read(std::uint64_t offset, std::span<char> into) const = 0;
    // The length the file has now, or nothing where it cannot be told: a reader that took the
    // bytes up to Size() learns here whether the file grew meanwhile.
    virtual std::optional<std::uint64_t> CurrentSize() const = 0;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Attributes of an existing file or folder; nothing when nothing is there.
    virtual std::optional<FileAttributes> Attributes(const std::string& path) = 0;
    // Lifts read-only and the like so that the file can be replaced.
    virtual std::optional<FileError> SetNormal(const std::string& path) = 0;
    virtual std::optional<FileError> Delete(const std::string& path) = 0;
    // The next piece of a file being written: its bytes, valid until the next call; none (an
    // empty view) at the end; or why the write must stop, which the write then reports.
    using NextPiece = std::function<Expected<std::string_view, FileError>()>;
    // Creates the file from pieces that come as they are made, `total` bytes in all, in place
    // of whatever had its name: whole or not at all, so that a write that fails (a full disk, a
    // piece that cannot be made) leaves the old file as it was. The pieces are written where
    // they are, as they come: a large message is never joined into one more copy of itself,
    // nor need it be in memory whole.
    virtual std::optional<FileError> WriteNewFrom(const std::string& path, std::uint64_t total,
                                                  const NextPiece& next) = 0;
    // The same with the bytes given whole, or as consecutive pieces.
    std::optional<FileError> WriteNew(const std::string& path, std::string_view bytes) {
        return WriteNew(path, std::span<const std::string_view>(&bytes, 1));
    }
    std::optional<FileError> WriteNew(const std::string& path,
                                      std::span<const std::string_view> pieces) {
        std::uint64_t total = 0;
        for (std::string_view piece : pieces) total += piece.size();
        std::size_t at = 0;
        return WriteNewFrom(path, total, [&]() -> Expected<std::string_view, FileError> {
            while (at < pieces.size() && pieces[at].empty()) ++at;
            return at < pieces.size() ? pieces[at++] : std::string_view();
        });
    }
    // The whole content of a file, or nothing when it cannot be opened.
    virtual std::optional<std::string> ReadAll(const std::string& path) = 0;
    // Opens a regular file to be read by ranges; nothing when it cannot be opened or is no
    // regular file (a folder, a FIFO, a device).
    virtual std::shared_ptr<const OpenFile> Open(const std::string& path) = 0;

    // Fills `into` with the open file's bytes from `offset` on and returns how many came from
    // the file; the rest of `into` is zeros (OpenFile::Read).
    using RangeRead = std::function<std::size_t(std::uint64_t offset, std::span<char> into)>;
    // Opens the file and lets `use` read it by ranges: `use` hears the length, taken once, and
    // gets the reader, valid until it returns and safe to call from any number of threads
    // together. False, and nothing heard, when it cannot be opened.
    bool ReadRanges(const std::string& path,
                    const std::function<void(std::uint64_t size, const RangeRead& read)>& use) {
        std::shared_ptr<const OpenFile> file = Open(path);
        if (!file) return false;
        use(file->Size(), [&file](std::uint64_t offset, std::span<char> into) {
            return file->Read(offset, into);
        });
        return true;
    }
};

}  // namespace tarvex::platform
