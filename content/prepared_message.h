#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "content/file_part.h"
#include "content/message_constants.h"
#include "content/message_options.h"

namespace tarvex::content {

// What preparation leaves for sending and for the test file.
struct PreparedMessage {
    explicit PreparedMessage(std::string body = {}, std::vector<FilePart> parts = {FilePart()},
                             std::string suffix = {})
        : body(std::move(body)), file_parts(std::move(parts)), boundary_suffix(std::move(suffix)) {}

    // The prepared body, as text.
    std::string body;
    // Element 0 is always empty; elements 1..n are complete MIME parts, in wire bytes.
    std::vector<FilePart> file_parts;
    // Appended to both boundaries when the body holds the text of one; usually empty.
    std::string boundary_suffix;
    // The charset the file parts' headers were written in; the message that carries them is
    // built in the same one.
    Charset charset = Charset::Latin1;
    // How many of the file parts, the last ones, are attachments beside an HTML message's
    // inline images (in plain-text mode every file part is an attachment, and this is 0).
    std::size_t attachments = 0;
    // The plain-text alternative of an HTML message, as text; empty: the fixed notice.
    std::string text_body;

    std::string OuterBoundary() const { return std::string(kOuterBoundary) + boundary_suffix; }
    std::string InnerBoundary() const { return std::string(kInnerBoundary) + boundary_suffix; }
    std::string MixedBoundary() const { return std::string(kMixedBoundary) + boundary_suffix; }
    // The number of inline images (HTML mode) or attachments (plain-text mode) of the list.
    std::size_t ListedParts() const { return file_parts.size() - 1 - attachments; }
};

}  // namespace tarvex::content
