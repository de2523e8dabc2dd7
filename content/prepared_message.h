#pragma once

#include <string>
#include <utility>
#include <vector>

#include "content/message_constants.h"
#include "content/message_options.h"

namespace tarvex::content {

// What preparation leaves for sending and for the test file.
struct PreparedMessage {
    explicit PreparedMessage(std::string body = {},
                             std::vector<std::string> parts = {std::string()},
                             std::string suffix = {})
        : body(std::move(body)), file_parts(std::move(parts)), boundary_suffix(std::move(suffix)) {}

    // The prepared body, as text.
    std::string body;
    // Element 0 is always empty; elements 1..n are complete MIME parts, already in wire bytes.
    std::vector<std::string> file_parts;
    // Appended to both boundaries when the body holds the text of one; usually empty.
    std::string boundary_suffix;
    // The charset the file parts' headers were written in; the message that carries them is
    // built in the same one.
    Charset charset = Charset::Latin1;

    std::string OuterBoundary() const { return std::string(kOuterBoundary) + boundary_suffix; }
    std::string InnerBoundary() const { return std::string(kInnerBoundary) + boundary_suffix; }
};

}  // namespace tarvex::content
