#include "content/message_layout.h"

#include <iterator>

#include "content/line_ends.h"
#include "content/message_constants.h"
#include "content/quoted_printable.h"

namespace tarvex::content {
namespace {

// A layout is a table of rows: each row starts a piece or adds one fragment to the current one.
enum class Kind {
    NewPiece,
    Literal,
    Body,
    Notice,
    file_parts,
    Close,
    Outer,
    Inner,
    Charset,
    BodyEncoding,
    MixedBoundary,
    Images,
    Attachments
};
struct Row {
    Kind kind;
    std::string_view text = {};
};

constexpr Row Piece_{Kind::NewPiece};
constexpr Row Body{Kind::Body};
constexpr Row Notice{Kind::Notice};
constexpr Row Files{Kind::file_parts};
// "." + CR LF, the end of data.
constexpr Row EndOfData{Kind::Close};
constexpr Row Outer{Kind::Outer};
constexpr Row Inner{Kind::Inner};
constexpr Row MixedB{Kind::MixedBoundary};
// The inline images, then the attachments beside them.
constexpr Row Images{Kind::Images};
constexpr Row Attachments{Kind::Attachments};
// Written after a TAB, continuing a "Content-Type: text/...;" line.
constexpr Row CharsetLine{Kind::Charset};
// The body part's "Content-Transfer-Encoding: ..." line.
constexpr Row BodyEncodingLine{Kind::BodyEncoding};
constexpr Row L(std::string_view text) {
    return Row{Kind::Literal, text};
}
constexpr Row kTab = L("\t");
constexpr Row kNewLine = L(kCrLf);
constexpr Row kDash = L("--");
constexpr Row kQuote = L(kQuoteMark);

// clang-format off
constexpr Row kPlain[] = {
    Piece_, L("Content-Type: text/plain;\r\n"), kTab, CharsetLine,
    BodyEncodingLine, L(kMailerLine), kNewLine,
    Piece_, Body, kNewLine, EndOfData,
};

// The notice comes before the HTML because mail programs show the last alternative they can
// display. The kNewLine that follows a part's header lines is the empty line that ends them.
constexpr Row kAlternative[] = {
    Piece_, L("Content-Type: multipart/alternative;\r\n"),
    kTab, L("boundary="), kQuote, Outer, kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, Outer, kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, CharsetLine, L(kQuotedPrintableLine), kNewLine,
    Piece_, Notice,
    Piece_, kDash, Outer, kNewLine, L("Content-Type: text/html;\r\n"),
    kTab, CharsetLine, BodyEncodingLine, kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Piece_, kDash, Outer, kDash, kNewLine, EndOfData,
};

// The line ends after Body make the next boundary start on its own line even if the body has no
// final line end.
constexpr Row kMixed[] = {
    Piece_, L("Content-Type: multipart/mixed;\r\n"),
    kTab, L("boundary="), kQuote, Outer, kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, Outer, kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, CharsetLine, BodyEncodingLine, kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Files,
    Piece_, kDash, Outer, kDash, kNewLine, EndOfData,
};

// The inner multipart closes before Files, so the files stand beside the alternatives instead of
// being further ones. The type parameter names the type of the first part, as multipart/related
// requires.
constexpr Row kRelated[] = {
    Piece_, L("Content-Type: multipart/related;\r\n"),
    kTab, L("boundary="), kQuote, Outer, kQuote, L(";"), kNewLine,
    kTab, L("type="), kQuote, L("multipart/alternative"), kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, Outer, kNewLine, L("Content-Type: multipart/alternative;\r\n"),
    kTab, L("boundary="), kQuote, Inner, kQuote, kNewLine, kNewLine,
    kDash, Inner, kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, CharsetLine, L(kQuotedPrintableLine), kNewLine,
    Piece_, Notice,
    Piece_, kDash, Inner, kNewLine, L("Content-Type: text/html;\r\n"),
    kTab, CharsetLine, BodyEncodingLine, kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Piece_, kDash, Inner, kDash, kNewLine, kNewLine,
    Files,
    Piece_, kDash, Outer, kDash, kNewLine, EndOfData,
};

constexpr Row kMixedAlternative[] = {
    Piece_, L("Content-Type: multipart/mixed;\r\n"),
    kTab, L("boundary="), kQuote, MixedB, kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, MixedB, kNewLine, L("Content-Type: multipart/alternative;\r\n"),
    kTab, L("boundary="), kQuote, Outer, kQuote, kNewLine, kNewLine,
    kDash, Outer, kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, CharsetLine, L(kQuotedPrintableLine), kNewLine,
    Piece_, Notice,
    Piece_, kDash, Outer, kNewLine, L("Content-Type: text/html;\r\n"),
    kTab, CharsetLine, BodyEncodingLine, kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Piece_, kDash, Outer, kDash, kNewLine, kNewLine,
    Attachments,
    Piece_, kDash, MixedB, kDash, kNewLine, EndOfData,
};

constexpr Row kMixedRelated[] = {
    Piece_, L("Content-Type: multipart/mixed;\r\n"),
    kTab, L("boundary="), kQuote, MixedB, kQuote, kNewLine,
    L(kMailerLine), kNewLine,
    Piece_, kDash, MixedB, kNewLine, L("Content-Type: multipart/related;\r\n"),
    kTab, L("boundary="), kQuote, Outer, kQuote, L(";"), kNewLine,
    kTab, L("type="), kQuote, L("multipart/alternative"), kQuote, kNewLine, kNewLine,
    kDash, Outer, kNewLine, L("Content-Type: multipart/alternative;\r\n"),
    kTab, L("boundary="), kQuote, Inner, kQuote, kNewLine, kNewLine,
    kDash, Inner, kNewLine, L("Content-Type: text/plain;\r\n"),
    kTab, CharsetLine, L(kQuotedPrintableLine), kNewLine,
    Piece_, Notice,
    Piece_, kDash, Inner, kNewLine, L("Content-Type: text/html;\r\n"),
    kTab, CharsetLine, BodyEncodingLine, kNewLine,
    Piece_, Body, kNewLine, kNewLine,
    Piece_, kDash, Inner, kDash, kNewLine, kNewLine,
    Images,
    Piece_, kDash, Outer, kDash, kNewLine, kNewLine,
    Attachments,
    Piece_, kDash, MixedB, kDash, kNewLine, EndOfData,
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
        case Layout::MixedAlternative:
            return kMixedAlternative;
        case Layout::MixedRelated:
            return kMixedRelated;
    }
    return kPlain;
}

// The longest line SMTP and the message format allow, line end not counted (RFC 5321
// 4.5.3.1.6, RFC 5322 2.1.1).
constexpr std::size_t kMaxLineOctets = 998;

bool IsHtml(Layout layout) {
    return layout == Layout::Alternative || layout == Layout::Related ||
           layout == Layout::MixedAlternative || layout == Layout::MixedRelated;
}

// The body as its part carries it. Quoted-printable is made from the text the reader should
// see: the prepared HTML's "=3D" escapes are undone first so they are not escaped twice.
std::string BodyText(Layout layout, const PreparedMessage& prepared, const MessageOptions& options,
                     TextEncoding encoding, bool wire) {
    if (encoding == TextEncoding::Prepared && NeedsEscapes(prepared.body)) {
        // Declared quoted-printable, so the code page's bytes above 127 and the controls go as
        // escapes too; the result is ASCII, which the conversion to the code page keeps.
        std::string escaped = EscapeHighAndControls(ToCharset(prepared.body, options.charset));
        return wire ? TransparentBody(escaped) : NormalizeLineEnds(escaped);
    }
    if (encoding != TextEncoding::QuotedPrintable) {
        return wire ? TransparentBody(prepared.body) : NormalizeLineEnds(prepared.body);
    }
    std::string text = IsHtml(layout) ? UnescapeEquals(prepared.body) : prepared.body;
    std::string encoded = EncodeQuotedPrintable(ToCharset(text, options.charset));
    return wire ? TransparentBody(encoded) : encoded;
}

// The user's plain-text alternative of an HTML message: quoted-printable of its bytes in the
// charset, as the part declares, with the blank line that ends the part.
std::string TextAlternative(const PreparedMessage& prepared, const MessageOptions& options,
                            bool wire) {
    std::string encoded = EncodeQuotedPrintable(ToCharset(prepared.text_body, options.charset));
    encoded.append(kCrLf).append(kCrLf);
    return wire ? TransparentBody(encoded) : encoded;
}

}  // namespace

Layout ChooseLayout(bool plain_text, const PreparedMessage& prepared) {
    if (!plain_text && prepared.attachments > 0) {
        return prepared.ListedParts() > 0 ? Layout::MixedRelated : Layout::MixedAlternative;
    }
    int number = 0;
    if (prepared.file_parts.size() > 1) number += 2;
    if (!plain_text) number += 1;
    return static_cast<Layout>(number);
}

std::vector<Piece> HeaderPieces(const HeaderValues& v) {
    const std::string crlf(kCrLf);
    std::vector<Piece> pieces{{"From: " + v.From + crlf}};
    if (!v.ReplyTo.empty()) pieces.push_back({"Reply-To: " + v.ReplyTo + crlf});
    pieces.push_back({"To: " + (v.To.empty() ? "undisclosed-recipients:;" : v.To) + crlf});
    if (!v.Cc.empty()) pieces.push_back({"Cc: " + v.Cc + crlf});
    pieces.push_back({"Subject: " + v.SubjectLine + crlf});
    pieces.push_back({v.DateLine + crlf});
    pieces.push_back({"Message-ID: <" + v.UniqueId + "@" + v.ServerName + ">" + crlf});
    pieces.push_back({"MIME-Version: 1.0" + crlf});
    for (const std::string& line : v.UserLines) pieces.push_back({line + crlf});
    return pieces;
}

TextEncoding BodyEncoding(Layout layout, const PreparedMessage& prepared,
                          const MessageOptions& options) {
    if (options.charset == Charset::Utf8) return TextEncoding::QuotedPrintable;
    std::string bytes = ToCharset(prepared.body, options.charset);
    if (IsHtml(layout)) {
        return LongestEscapedLine(bytes) > kMaxLineOctets ? TextEncoding::QuotedPrintable
                                                          : TextEncoding::Prepared;
    }
    if (LongestLine(bytes) > kMaxLineOctets) return TextEncoding::QuotedPrintable;
    // Neither 7bit nor 8bit data may hold a NUL (RFC 2045 2.7, 2.8).
    if (bytes.find('\0') != std::string::npos) return TextEncoding::QuotedPrintable;
    if (IsAscii(bytes)) return TextEncoding::SevenBit;
    return options.eight_bit_mime ? TextEncoding::EightBit : TextEncoding::QuotedPrintable;
}

std::string_view TransferEncodingName(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::SevenBit:
            return "7bit";
        case TextEncoding::EightBit:
            return "8bit";
        // The escaped "=" of prepared HTML already reads as quoted-printable, so both share the
        // name below.
        case TextEncoding::QuotedPrintable:
        case TextEncoding::Prepared:
            break;
    }
    return "quoted-printable";
}

std::vector<Piece> LayoutPieces(Layout layout, const PreparedMessage& prepared,
                                Destination destination, const MessageOptions& options) {
    bool wire = destination == Destination::Wire;
    TextEncoding encoding = BodyEncoding(layout, prepared, options);
    std::vector<Piece> pieces;
    for (const Row& row : TableOf(layout)) {
        switch (row.kind) {
            case Kind::NewPiece:
                pieces.emplace_back();
                break;
            case Kind::Literal:
                pieces.back().text.append(row.text);
                break;
            case Kind::Outer:
                pieces.back().text.append(prepared.OuterBoundary());
                break;
            case Kind::Inner:
                pieces.back().text.append(prepared.InnerBoundary());
                break;
            case Kind::Charset:
                pieces.back().text.append("charset=").append(kQuoteMark);
                pieces.back().text.append(CharsetName(options.charset)).append(kQuoteMark);
                pieces.back().text.append(kCrLf);
                break;
            case Kind::BodyEncoding:
                pieces.back().text.append("Content-Transfer-Encoding: ");
                pieces.back().text.append(TransferEncodingName(encoding)).append(kCrLf);
                break;
            case Kind::Body:
                pieces.back().text.append(BodyText(layout, prepared, options, encoding, wire));
                break;
            case Kind::Notice:
                // Short ASCII lines without "=": already quoted-printable as it stands.
                if (prepared.text_body.empty()) {
                    pieces.back().text.append(HtmlNotice());
                } else {
                    pieces.back().text.append(TextAlternative(prepared, options, wire));
                }
                break;
            case Kind::file_parts:
                for (std::size_t i = 1; i < prepared.file_parts.size(); ++i) {
                    pieces.push_back(Piece{{}, i});
                }
                break;
            case Kind::MixedBoundary:
                pieces.back().text.append(prepared.MixedBoundary());
                break;
            case Kind::Images:
                for (std::size_t i = 1; i <= prepared.ListedParts(); ++i) {
                    pieces.push_back(Piece{{}, i});
                }
                break;
            case Kind::Attachments:
                for (std::size_t i = prepared.ListedParts() + 1; i < prepared.file_parts.size();
                     ++i) {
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
                                 const PreparedMessage& prepared, Destination destination,
                                 const MessageOptions& options) {
    std::vector<Piece> pieces = HeaderPieces(values);
    std::vector<Piece> rest = LayoutPieces(layout, prepared, destination, options);
    // Moved to spare a second copy of the body; rest is not read again.
    pieces.insert(pieces.end(), std::make_move_iterator(rest.begin()),
                  std::make_move_iterator(rest.end()));
    return pieces;
}

// The body must begin at the start of a line, as a leading period is doubled too: ".a\n.b" becomes
// "..a\r\n..b". Without this, a body line holding just a period would end the message early.
std::string TransparentBody(std::string_view body) {
    std::string normal = NormalizeLineEnds(body);
    std::size_t periods = normal.starts_with('.') ? 1 : 0;
    // After normalizing, each line end has an LF, so this finds every later line that begins with
    // a period. Stepping two characters on skips none, as matches cannot overlap.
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
