#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/message_options.h"
#include "content/prepared_message.h"

// The message as pieces, one for each transmitter call; the sender and the test file both
// build it here.

namespace tarvex::content {

// One text for one transmitter call: a text of its own, or a prepared file part by its index
// (already wire bytes, sent where it lives).
struct Piece {
    std::string text;
    std::size_t file_part = 0;  // 1..n names file_parts[file_part]; 0: text

    bool operator==(const Piece&) const = default;
};

// The values of the six header lines, and of those a message may add to them.
struct HeaderValues {
    std::string From;  // what follows "From: "
    std::string To;    // what follows "To: "; may continue on further lines
    std::string SubjectLine;
    std::string DateLine;  // "Date: ..." without a line end
    std::string UniqueId;
    std::string ServerName;
    // What follows "Cc: " and "Reply-To: ", as To's value; each line only when not empty.
    std::string Cc = {};
    std::string ReplyTo = {};
    // The user's own header lines (UserHeaderLine), each without its line end.
    std::vector<std::string> UserLines = {};
};

// Mixed: a plain text with attachments. MixedAlternative and MixedRelated: an HTML message with
// attachments, around the alternative or the related part the message has without them.
enum class Layout {
    Plain = 0,
    Alternative = 1,
    Mixed = 2,
    Related = 3,
    MixedAlternative = 4,
    MixedRelated = 5
};

Layout ChooseLayout(bool plain_text, const PreparedMessage& prepared);

// The header block: From, Reply-To, To, Cc, Subject, Date, Message-ID, MIME-Version and the
// user's lines, one piece each; without Cc, Reply-To and user lines the six of every layout.
// An empty To, where the recipients are all Cc or Bcc, is the empty group
// "undisclosed-recipients:;".
std::vector<Piece> HeaderPieces(const HeaderValues& values);
// Where the message goes: the wire gets transparency and the end-of-data line, the test file
// neither; the body's line ends become CR LF for both.
enum class Destination { Wire, File };

// How the body's part is written. Prepared is the HTML body as preparation left it (every
// "=" escaped, nothing else), declared quoted-printable.
enum class TextEncoding { SevenBit, EightBit, QuotedPrintable, Prepared };

// The encoding the layout's body part gets: Utf8 always quoted-printable; Latin1 as it always
// was, except that a line over 998 octets makes it quoted-printable, and so do bytes above 127
// in the plain and mixed layouts unless the server offers 8BITMIME (then 8bit).
TextEncoding BodyEncoding(Layout layout, const PreparedMessage& prepared,
                          const MessageOptions& options);
// "7bit", "8bit" or "quoted-printable".
std::string_view TransferEncodingName(TextEncoding encoding);

// Pieces 7 onward.
std::vector<Piece> LayoutPieces(Layout layout, const PreparedMessage& prepared,
                                Destination destination = Destination::Wire,
                                const MessageOptions& options = {});

// The whole message: the header block, then the layout.
std::vector<Piece> MessagePieces(const HeaderValues& values, Layout layout,
                                 const PreparedMessage& prepared, Destination destination,
                                 const MessageOptions& options = {});

// The body as it goes on the wire: every bare CR and bare LF made CR LF, and a period put in
// front of every line that begins with one (RFC 5321 4.5.2).
std::string TransparentBody(std::string_view body);

}  // namespace tarvex::content
