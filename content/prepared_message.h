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
        : MessageBody(std::move(body)),
          FileParts(std::move(parts)),
          BoundarySuffix(std::move(suffix)) {}

    // The prepared body, as text.
    std::string MessageBody;
    // Element 0 is always empty; elements 1..n are complete MIME parts, already in wire bytes.
    std::vector<std::string> FileParts;
    // Appended to both boundaries when the body holds the text of one; usually empty.
    std::string BoundarySuffix;
    // The charset the file parts' headers were written in; the message that carries them is
    // built in the same one.
    Charset charset = Charset::Latin1;

    std::string OuterBoundary() const { return std::string(kOuterBoundary) + BoundarySuffix; }
    std::string InnerBoundary() const { return std::string(kInnerBoundary) + BoundarySuffix; }
};

}  // namespace tarvex::content
