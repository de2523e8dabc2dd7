#include "content/message_layout.h"

#include <iterator>

#include "content/line_ends.h"
#include "content/message_constants.h"

namespace tarvex::content {
namespace {

// A layout is a table of rows: each row starts a piece or adds one fragment to the current one.
enum class Kind { NewPiece, Literal, Body, Notice, FileParts, Close };
struct Row {
    Kind kind;
    std::string_view text = {};
};

constexpr Row Piece_{Kind::NewPiece};
constexpr Row Body{Kind::Body};
constexpr Row Notice{Kind::Notice};
constexpr Row Files{Kind::FileParts};
// "." + CR LF, the end of data.
constexpr Row EndOfData{Kind::Close};
constexpr Row L(std::string_view text) {
    return Row{Kind::Literal, text};
}
constexpr Row kTab = L("\t");
constexpr Row kNewLine = L(kCrLf);
constexpr Row kDash = L("--");
constexpr Row kQuote = L(kQuoteMark);

// clang-format off
constexpr Row kPlain[] = {
    Piece_, L("Content-Type: text/plain;\r\n"), kTab, L(kCharsetLine),
    L("Content-Transfer-Encoding: 7bit\r\n"), L(kMailerLine), kNewLine,
    Piece_, Body, kNewLine, EndOfData,
};

constexpr Row kAlternative[] = {
    Piece_, L("Content-Type: multipart/alternative;\r\n"),
    kTab, L("boundary="), kQuote, L(kOuterBoundary), kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, L(kOuterBoundary), kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, L(kCharsetLine), L(kQuotedPrintableLine), kNewLine,
    Piece_, Notice,
    Piece_, kDash, L(kOuterBoundary), kNewLine, L("Content-Type: text/html;\r\n"),
    kTab, L(kCharsetLine), L(kQuotedPrintableLine), kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Piece_, kDash, L(kOuterBoundary), kDash, kNewLine, EndOfData,
};

constexpr Row kMixed[] = {
    Piece_, L("Content-Type: multipart/mixed;\r\n"),
    kTab, L("boundary="), kQuote, L(kOuterBoundary), kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, L(kOuterBoundary), kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, L(kCharsetLine), L("Content-Transfer-Encoding: 7bit\r\n"), kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Files,
    Piece_, kDash, L(kOuterBoundary), kDash, kNewLine, EndOfData,
};

constexpr Row kRelated[] = {
    Piece_, L("Content-Type: multipart/related;\r\n"),
    kTab, L("boundary="), kQuote, L(kOuterBoundary), kQuote, L(";"), kNewLine,
    kTab, L("type="), kQuote, L("multipart/alternative"), kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, L(kOuterBoundary), kNewLine, L("Content-Type: multipart/alternative;\r\n"),
    kTab, L("boundary="), kQuote, L(kInnerBoundary), kQuote, kNewLine, kNewLine,
    kDash, L(kInnerBoundary), kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, L(kCharsetLine), L(kQuotedPrintableLine), kNewLine,
    Piece_, Notice,
    Piece_, kDash, L(kInnerBoundary), kNewLine, L("Content-Type: text/html;\r\n"),
    kTab, L(kCharsetLine), L(kQuotedPrintableLine), kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Piece_, kDash, L(kInnerBoundary), kDash, kNewLine, kNewLine,
    Files,
    Piece_, kDash, L(kOuterBoundary), kDash, kNewLine, EndOfData,
};

// clang-format on

std::span<const Row> TableOf(Layout layout) {
    switch (layout) {
        case Layout::Plain:
            return kPlain;
        case Layout::Alternative:
            return kAlternative;
        case Layout::Mixed:
            return kMixed;
        case Layout::Related:
            return kRelated;
    }
    return kPlain;
}

}  // namespace

Layout ChooseLayout(bool IsPlainText, const PreparedMessage& prepared) {
    int number = 0;
    if (prepared.FileParts.size() > 1) number += 2;
    if (!IsPlainText) number += 1;
    return static_cast<Layout>(number);
}

std::vector<Piece> HeaderPieces(const HeaderValues& v) {
    const std::string crlf(kCrLf);
    return {
        {"From: " + v.From + crlf},
        {"To: " + v.To + crlf},
        {"Subject: " + v.SubjectLine + crlf},
        {v.DateLine + crlf},
        {"Message-ID: <" + v.UniqueId + "@" + v.ServerName + ">" + crlf},
        {"MIME-Version: 1.0" + crlf},
    };
}

std::vector<Piece> LayoutPieces(Layout layout, const PreparedMessage& prepared,
                                Destination destination) {
    bool wire = destination == Destination::Wire;
    std::vector<Piece> pieces;
    for (const Row& row : TableOf(layout)) {
        switch (row.kind) {
            case Kind::NewPiece:
                pieces.emplace_back();
                break;
            case Kind::Literal:
                pieces.back().text.append(row.text);
                break;
            case Kind::Body:
                pieces.back().text.append(wire ? TransparentBody(prepared.MessageBody)
                                               : NormalizeLineEnds(prepared.MessageBody));
                break;
            case Kind::Notice:
                pieces.back().text.append(HtmlNotice());
                break;
            case Kind::FileParts:
                for (std::size_t i = 1; i < prepared.FileParts.size(); ++i) {
                    pieces.push_back(Piece{{}, i});
                }
                break;
            case Kind::Close:
                if (wire) pieces.back().text.append(".").append(kCrLf);
                break;
        }
    }
    return pieces;
}

std::vector<Piece> MessagePieces(const HeaderValues& values, Layout layout,
                                 const PreparedMessage& prepared, Destination destination) {
    std::vector<Piece> pieces = HeaderPieces(values);
    std::vector<Piece> rest = LayoutPieces(layout, prepared, destination);
    pieces.insert(pieces.end(), std::make_move_iterator(rest.begin()),
                  std::make_move_iterator(rest.end()));
    return pieces;
}

std::string TransparentBody(std::string_view body) {
    std::string normal = NormalizeLineEnds(body);
    std::size_t periods = normal.starts_with('.') ? 1 : 0;
    for (std::size_t at = normal.find("\n."); at != std::string::npos;
         at = normal.find("\n.", at + 2)) {
        ++periods;
    }
    if (periods == 0) return normal;
    std::string stuffed;
    stuffed.reserve(normal.size() + periods);
    bool line_start = true;
    for (char c : normal) {
        if (line_start && c == '.') stuffed.push_back('.');
        stuffed.push_back(c);
        line_start = c == '\n';
    }
    return stuffed;
}

}  // namespace tarvex::content
