#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarvex::host {

// A file's content, or why it could not be read: the file's name and the reason.
struct InputFile {
    std::optional<std::string> content;
    std::string error;
};

// The most a first line may hold: a password is far shorter, and a file that is not one
// (a log, an image) must not be read whole.
inline constexpr std::size_t kFirstLineLimit = 64 * 1024;

// The whole content. "-" names standard input. A folder or a device (/dev/zero, a terminal)
// is refused; standard input and named pipes are read as given.
InputFile ReadInput(const std::string& path);

// Up to the first line end (LF or CR LF, not included) and no more than kFirstLineLimit
// bytes; a longer first line is refused.
InputFile ReadFirstLineOf(const std::string& path);

// Why a file to attach cannot be read (missing, a folder, a device, a named pipe, no
// permission), or nothing when it can. A named pipe is never opened.
std::optional<std::string> UnreadableFile(const std::string& path);

}  // namespace tarvex::host
