#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "host/exit_status.h"

namespace tarvex::host {

// A file's content, or why it could not be read: the file's name and the reason.
struct InputFile {
    std::optional<std::string> content;
    std::string error;
    // What the command exits with when there is no content.
    int status = kExitNoInput;
    // The bytes were not UTF-8 and were read as the code page (MessageText).
    bool code_page = false;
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

// A message text as the component takes it, UTF-8: bytes that are UTF-8 as they are, others
// read as the code page (Windows-1252, which gives every byte a character) and marked so. A
// NUL is refused with kExitDataError, the error naming source and the byte's offset: no text
// part may carry one.
InputFile MessageText(InputFile bytes, const std::string& source);

// Why a file to attach cannot be read (missing, a folder, a device, a named pipe, no
// permission), or nothing when it can. A named pipe is never opened.
std::optional<std::string> UnreadableFile(const std::string& path);

}  // namespace tarvex::host
