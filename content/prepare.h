#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "content/message_options.h"
#include "content/prepared_message.h"
#include "platform/platform.h"

namespace tarvex::content {

// What a message may hold beyond the body and the files of PrepareEmail's list. Left empty,
// the message is the one it always was.
struct MessageAdditions {
    // The plain-text alternative of an HTML message; empty: the fixed notice.
    std::string text_body;
    // "*"-separated files attached as files (Content-Disposition: attachment, the type from
    // the types table): in HTML mode beside the inline images, in a multipart/mixed part
    // around the rest; in plain-text mode after the list's own files.
    std::string attachment_list;
    // Files named whole, whatever their names hold ("*" too), after those of the lists: the
    // list's kind (inline images in HTML mode, attachments in plain-text mode), and
    // attachments.
    std::vector<std::string> listed_files = {};
    std::vector<std::string> attachment_files = {};
};

// The body, rewritten for inline images in HTML mode, and one MIME part per usable file of
// the "*"-separated list: inline images in HTML mode, attachments in plain-text mode. The
// options' charset decides how file names are written and is recorded in the result, so that
// the message is built in the same charset. With an identifier seed the images' content
// identifiers are derived from it and their position (content/header_values.h) instead of
// being random.
// How the file parts are held: encoded once and kept, for a message sent again and again; or
// streamed, each send reading and encoding the files as the transfer takes them, for a
// message sent once, whatever the files' size (content/file_part.h).
enum class FileParts { Kept, Streamed };

PreparedMessage PrepareMessage(std::string body, std::string_view file_list, bool plain_text,
                               platform::Platform& platform, const MessageOptions& options = {},
                               std::string_view id_seed = {},
                               const MessageAdditions& additions = {},
                               FileParts parts = FileParts::Kept);

// "" when neither boundary's text occurs in the body or the file list; otherwise "_" and 16
// hex digits, random, that occur in neither.
std::string BoundarySuffixFor(std::string_view body, std::string_view file_list,
                              platform::GuidSource& guids);

// The HTML body as it is sent: trimmed, image references pointed at content identifiers,
// every "=" written as "=3D".
std::string PrepareHtml(std::string_view html);

// The file name of a list entry: what follows its last "/" or "\".
std::string_view FileNameOf(std::string_view entry);

// The image subtype a file name gives ("logo.PNG" -> "PNG", "photo.jpeg" -> "jpg").
std::string ImageSubtype(std::string_view file_name);

}  // namespace tarvex::content
