#pragma once

#include <optional>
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
    // The whole content of a file, or nothing when it cannot be opened.
    virtual std::optional<std::string> ReadAll(const std::string& path) = 0;
};

}  // namespace tarvex::platform
