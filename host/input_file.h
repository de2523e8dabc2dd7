#pragma once

#include <optional>
#include <string>

namespace tarvex::host {

// A file's whole content, or why it could not be read: the file's name and the system's
// reason.
struct InputFile {
    std::optional<std::string> content;
    std::string error;
};

// "-" names standard input.
InputFile ReadInput(const std::string& path);

}  // namespace tarvex::host
