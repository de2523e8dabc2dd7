#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/prepared_message.h"

namespace tarvex::engine {

// One text for one transmitter call: a text of its own, or a prepared file part by its index
// (already wire bytes, sent where it lives).
struct Piece {
    std::string text;
    std::size_t file_part = 0;  // 1..n names FileParts[file_part]; 0: text

    bool operator==(const Piece&) const = default;
};

// The header values as the transmission step reads them.
struct HeaderValues {
    std::string FromDisplay;
    std::string FromAddr;
    std::string ToHeader;
    std::string SubjectLine;
    std::string DateLine;  // "Date: ..." without a line end
    std::string UniqueId;
    std::string ServerName;
};

enum class Layout { Plain = 0, Alternative = 1, Mixed = 2, Related = 3 };

Layout ChooseLayout(bool IsPlainText, const content::PreparedMessage& prepared);

// Pieces 1 to 6, the same in every layout.
std::vector<Piece> HeaderPieces(const HeaderValues& values);
// Pieces 7 onward, the end-of-data line included.
std::vector<Piece> LayoutPieces(Layout layout, const content::PreparedMessage& prepared);

// The body as it goes on the wire: every bare CR and bare LF made CR LF, and a period put in
// front of every line that begins with one (RFC 5321 4.5.2).
std::string TransparentBody(std::string_view body);

}  // namespace tarvex::engine
