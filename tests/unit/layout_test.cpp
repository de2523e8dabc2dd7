/*
 * Checks how a message is put together, with no mailer or socket involved: which layout is chosen,
 * which pieces it yields, how the header block reads, and how body lines are made ready for the
 * wire. The expected pieces come from a shared helper, while header and body results are spelled
 * out here.
 */
#include <gtest/gtest.h>

#include "content/header_values.h"
#include "content/message_layout.h"
#include "support/layout_texts.h"

namespace tarvex::engine {
namespace {

using content::ChooseLayout;
using content::HeaderPieces;
using content::HeaderValues;
using content::Layout;
using content::LayoutPieces;
using content::Piece;
using content::TransparentBody;
using testing::ExpectedPieces;
using testing::kA;

TEST(Layouts, EachLayoutIsItsPiecesInOrder) {
    struct Case {
        bool plain;
        std::vector<std::string> parts;
        Layout layout;
    };
    // Index 0 is an empty placeholder in both lists, because a piece uses file_part 0 to say that
    // it carries its own text. Real file parts therefore start at 1.
    const std::vector<std::string> none = {""};
    const std::vector<std::string> two = {"", "--" + kA + "\r\nONE\r\n\r\n",
                                          "--" + kA + "\r\nTWO\r\n\r\n"};
    // Covers both choices: plain or not, with files or without.
    const Case cases[] = {
        {true, none, Layout::Plain},
        {false, none, Layout::Alternative},
        {true, two, Layout::Mixed},
        {false, two, Layout::Related},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        content::PreparedMessage prepared{
            "Body", std::vector<content::FilePart>(c.parts.begin(), c.parts.end())};
        ASSERT_EQ(ChooseLayout(c.plain, prepared), c.layout);
        std::vector<std::string> texts;
        for (const Piece& piece : LayoutPieces(c.layout, prepared)) {
            texts.push_back(piece.file_part > 0 ? prepared.file_parts[piece.file_part].Bytes()
                                                : piece.text);
            // A piece carries either a file part's number or a text of its own, not both.
            EXPECT_TRUE(piece.file_part == 0 || piece.text.empty());
        }
        EXPECT_EQ(texts, ExpectedPieces(c.layout, "Body", c.parts));
    }
}

TEST(Layouts, HeaderBlockIsSixLines) {
    // The values go into the lines unchanged: the leading space of the sender gives two spaces
    // after "From:", the folded recipient list keeps its line break, and the empty fifth value
    // leaves nothing before the @ of the Message-ID.
    HeaderValues values{" <me@example.org>",
                        "A <a@example.org>,\r\n\tb@example.org <b@example.org>",
                        "Hi",
                        "Date: Tue, 22 Dec 2026 09:05:07 GMT",
                        "",
                        "mail.example"};
    std::vector<Piece> pieces = HeaderPieces(values);
    std::vector<std::string> texts;
    for (const Piece& piece : pieces) texts.push_back(piece.text);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "From:  <me@example.org>\r\n",
                         "To: A <a@example.org>,\r\n\tb@example.org <b@example.org>\r\n",
                         "Subject: Hi\r\n", "Date: Tue, 22 Dec 2026 09:05:07 GMT\r\n",
                         "Message-ID: <@mail.example>\r\n", "MIME-Version: 1.0\r\n"}));
}

TEST(Layouts, TransparencyDoublesALeadingPeriodOnEveryNormalisedLine) {
    struct Case {
        std::string body;
        std::string wire;
    };
    // Line ends are normalised before periods are doubled, so a lone CR or LF starts a line too:
    // "a\r.b" becomes "a\r\n..b". A period inside a line stays single, and a last line without a
    // line end gets none.
    const Case cases[] = {
        {".", ".."},
        {".starts\r\nmid.dle\r\n.\r\nend", "..starts\r\nmid.dle\r\n..\r\nend"},
        {"a\n.\nMAIL FROM:<x>\n", "a\r\n..\r\nMAIL FROM:<x>\r\n"},
        {"a\r.b\r\n\r\n.", "a\r\n..b\r\n\r\n.."},
        {"bare\nline\rends\r\n", "bare\r\nline\r\nends\r\n"},
        {"no periods here.", "no periods here."},
    };
    for (const Case& c : cases) EXPECT_EQ(TransparentBody(c.body), c.wire) << c.body;
}

}  // namespace
}  // namespace tarvex::engine
