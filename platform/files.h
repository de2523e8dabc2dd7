#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Attributes of an existing file or folder; nothing when nothing is there.
    virtual std::optional<FileAttributes> Attributes(const std::string& path) = 0;
    // Lifts read-only and the like so that the file can be replaced.
    virtual std::optional<FileError> SetNormal(const std::string& path) = 0;
    virtual std::optional<FileError> Delete(const std::string& path) = 0;
    // Creates (replacing) the file and writes the bytes in one piece.
    virtual std::optional<FileError> WriteNew(const std::string& path, std::string_view bytes) = 0;
    // The same with the bytes given as consecutive pieces, written where they are: a large
    // message is never joined into one more copy of itself.
    virtual std::optional<FileError> WriteNew(const std::string& path,
                                              std::span<const std::string_view> pieces) = 0;
    // The whole content of a file, or nothing when it cannot be opened.
    virtual std::optional<std::string> ReadAll(const std::string& path) = 0;
    // Reads a regular file through one buffer of `piece` bytes, so that a large file is never
    // in memory whole: `sized` hears the length first, then `take` gets consecutive pieces of
    // `piece` bytes (the last one shorter) that add up to it; bytes a file that shrank meanwhile
    // no longer has read as zeros. False, and nothing heard, when it cannot be opened.
    virtual bool ReadPieces(const std::string& path, std::size_t piece,
                            const std::function<void(std::uint64_t size)>& sized,
                            const std::function<void(std::string_view bytes)>& take) = 0;
};

}  // namespace tarvex::platform
