/*
 * Builds the tail of an expected mail message as a list of strings, one per piece, for each
 * layout. ExpectedPieces picks the multipart nesting from the layout, sets the body and file parts
 * between fixed headers and boundary lines, and closes the boundaries from the inside out. The
 * last piece of each layout ends with the lone dot line that finishes SMTP data. Body, notice and
 * parts go in as given, so the caller must pass them already encoded.
 */
#pragma once

// The pieces of each message layout, written out from the message format.

#include <string>
#include <vector>

#include "content/message_layout.h"

namespace tarvex::testing {

// The texts below are written out from the message format, not from the code's tables.
inline const std::string kPlainHead =
    "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: 7bit\r\nX-Mailer: Tarvex from Orlund\r\n\r\n";
// The closing line breaks matter: the next piece starts directly with a boundary line, which must
// stand at the start of a line. A notice passed in place of this one must end the same way.
inline const std::string kNotice =
    "This is an HTML webpage email.\r\n"
    "If you do not see it try selecting View -> Message as HTML\r\n"
    "or View -> Message Body -> As Original HTML\r\n"
    "from the menu of your email program.\r\n\r\n";
// Follows a boundary line directly; the empty line at its end separates the part's headers from
// its content.
inline const std::string kTextPartQp =
    "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
inline const std::string kHtmlPartQp =
    "Content-Type: text/html;\r\n\tcharset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
// Used for the outermost multipart when there is one level or for Related, and for the level just
// inside the mixed one in the two layouts that start with kC.
inline const std::string kA = "Boundary_A_3435FE2_6617A_AA";
inline const std::string kB = "Boundary_B_3435FE2_6617B_BB";
inline const std::string kC = "Boundary_C_3435FE2_6617C_CC";

// Pieces 7 onward of each layout for a body and file parts as given; the last attachments of
// the parts are attachments beside an HTML message's images, and notice is the text part.
inline std::vector<std::string> ExpectedPieces(content::Layout layout, const std::string& body,
                                               const std::vector<std::string>& parts,
                                               std::size_t attachments = 0,
                                               const std::string& notice = kNotice) {
    std::vector<std::string> pieces;
    // Splits the parts after the first into images and attachments: 5 parts with 2 attachments
    // leave 5 - 1 - 2 = 2 images, parts 1 and 2. The subtraction is unsigned, so MixedRelated, the
    // one layout that uses it, needs at least attachments + 1 parts.
    const std::size_t images = parts.size() - 1 - attachments;
    const std::string mixed_head = "Content-Type: multipart/mixed;\r\n\tboundary=\"" + kC +
                                   "\"\r\nX-Mailer: Tarvex from Orlund\r\n\r\n";
    switch (layout) {
        case content::Layout::MixedAlternative:
            // Two levels: kC encloses everything, kA only the text and HTML versions. The opening
            // of both levels and the text part's headers form a single piece.
            pieces = {mixed_head,
                      "--" + kC + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" + kA +
                          "\"\r\n\r\n--" + kA + "\r\n" + kTextPartQp,
                      notice,
                      "--" + kA + "\r\n" + kHtmlPartQp,
                      body + "\r\n\r\n",
                      "--" + kA + "--\r\n\r\n"};
            // Part 0 is left out in every layout. The others are added whole, with no boundary
            // line put before them here, and since kA is already closed they belong to the mixed
            // level.
            for (std::size_t i = 1; i < parts.size(); ++i) pieces.push_back(parts[i]);
            pieces.push_back("--" + kC + "--\r\n.\r\n");
            return pieces;
        case content::Layout::MixedRelated:
            // Three levels: kC for the whole, kA for the HTML message with its images, kB for the
            // text and HTML versions.
            pieces = {mixed_head,
                      "--" + kC + "\r\nContent-Type: multipart/related;\r\n\tboundary=\"" + kA +
                          "\";\r\n\ttype=\"multipart/alternative\"\r\n\r\n--" + kA +
                          "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" + kB +
                          "\"\r\n\r\n--" + kB + "\r\n" + kTextPartQp,
                      notice,
                      "--" + kB + "\r\n" + kHtmlPartQp,
                      body + "\r\n\r\n",
                      "--" + kB + "--\r\n\r\n"};
            // Images must come before kA closes, since they belong to the related level;
            // attachments follow it at the mixed level. With 2 images and 2 attachments, parts 1
            // and 2 go before the closing line and parts 3 and 4 after it.
            for (std::size_t i = 1; i <= images; ++i) pieces.push_back(parts[i]);
            pieces.push_back("--" + kA + "--\r\n\r\n");
            for (std::size_t i = images + 1; i < parts.size(); ++i) pieces.push_back(parts[i]);
            pieces.push_back("--" + kC + "--\r\n.\r\n");
            return pieces;
        // No boundaries, and both parts and notice are ignored.
        case content::Layout::Plain:
            return {kPlainHead, body + "\r\n.\r\n"};
        case content::Layout::Alternative:
            return {"Content-Type: multipart/alternative;\r\n\tboundary=\"" + kA +
                        "\"\r\nX-Mailer: Tarvex from Orlund\r\n\r\n",
                    "--" + kA + "\r\n" + kTextPartQp,
                    notice,
                    "--" + kA + "\r\n" + kHtmlPartQp,
                    body + "\r\n\r\n",
                    "--" + kA + "--\r\n.\r\n"};
        case content::Layout::Mixed:
            // Here the body itself is the text part, marked 7bit, so notice is not used.
            pieces = {"Content-Type: multipart/mixed;\r\n\tboundary=\"" + kA +
                          "\"\r\nX-Mailer: Tarvex from Orlund\r\n\r\n",
                      "--" + kA +
                          "\r\nContent-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
                          "Content-Transfer-Encoding: 7bit\r\n\r\n",
                      body + "\r\n\r\n"};
            break;
        // kB is closed within these pieces, while kA stays open for the images added after the
        // switch.
        case content::Layout::Related:
            pieces = {"Content-Type: multipart/related;\r\n\tboundary=\"" + kA +
                          "\";\r\n\ttype=\"multipart/alternative\"\r\n"
                          "X-Mailer: Tarvex from Orlund\r\n\r\n",
                      "--" + kA + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" + kB +
                          "\"\r\n\r\n--" + kB + "\r\n" + kTextPartQp,
                      notice,
                      "--" + kB + "\r\n" + kHtmlPartQp,
                      body + "\r\n\r\n",
                      "--" + kB + "--\r\n\r\n"};
            break;
    }
    // Mixed and Related share this ending: both still have kA open, so the file parts go in before
    // its closing line.
    for (std::size_t i = 1; i < parts.size(); ++i) pieces.push_back(parts[i]);
    pieces.push_back("--" + kA + "--\r\n.\r\n");
    return pieces;
}

// The same for the file parts as a preparation left them.
inline std::vector<std::string> ExpectedPieces(content::Layout layout, const std::string& body,
                                               const std::vector<content::FilePart>& parts,
                                               std::size_t attachments = 0,
                                               const std::string& notice = kNotice) {
    // Part 0 is converted as well, although it is never output, so that the indexes and the image
    // count stay the same as in the other overload.
    std::vector<std::string> texts;
    for (const content::FilePart& part : parts) texts.push_back(part.Bytes());
    return ExpectedPieces(layout, body, texts, attachments, notice);
}

}  // namespace tarvex::testing
