/*
 * Builds whole e-mail messages in ISO-8859-1 and UTF-8 and checks their bytes. The fixture keeps
 * real files in a temporary folder, and its two helpers follow one path: PrepareMessage makes the
 * file parts, ChooseLayout picks the structure, and the resulting pieces are joined. Layout
 * returns that text for direct comparison, while Decoded writes it to message.eml and returns what
 * a separate MIME parser reads there, as JSON. The tests share a fake platform whose identifier
 * counter must be reset when two results are to match byte for byte.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "content/addresses.h"
#include "content/header_text.h"
#include "content/message_layout.h"
#include "content/prepare.h"
#include "content/quoted_printable.h"
#include "content/user_headers.h"
#include "message_file/message_file.h"
#include "support/crlf_lines.h"
#include "support/fake_platform.h"
#include "support/smtp_peer.h"

namespace tarvex::content {
namespace {

// Both constants leave the second option false, meaning a server without 8BITMIME; checks that
// expect 8bit text pass {Charset::Latin1, true} instead.
const MessageOptions kLatin1{};
const MessageOptions kUtf8{Charset::Utf8, false};

using testing::Lines;
using testing::LongestCrLfLine;

// A piece with file_part above 0 stands for the ready bytes of that entry in prepared.file_parts;
// 0 means the piece carries its own text. Nothing is converted to the charset here, so text pieces
// of a Latin-1 message still hold UTF-8.
std::string Joined(const std::vector<Piece>& pieces, const PreparedMessage& prepared) {
    std::string text;
    for (const Piece& piece : pieces) {
        text += piece.file_part > 0 ? prepared.file_parts[piece.file_part].Bytes() : piece.text;
    }
    return text;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or find would match at every position
// and the loop would not end.
std::string ReplacedAll(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Real files in a folder of their own; whole messages built as the sender builds them.
class Messages : public ::testing::Test {
  protected:
    Messages() {
        folder = std::filesystem::temp_directory_path() /
                 ("tarvex-charset-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directory(folder);
    }
    ~Messages() override { std::filesystem::remove_all(folder); }

    // The stream is a temporary, so the file is closed before the path is returned. Binary mode
    // keeps CR LF as given. A second call with the same name overwrites the file, as happens with
    // message.eml.
    std::string Write(const std::string& name, const std::string& content) {
        std::ofstream(folder / name, std::ios::binary) << content;
        return (folder / name).string();
    }

    // The layout's pieces after the header block, joined.
    std::string Layout(const std::string& body, const std::string& list, bool plain,
                       const MessageOptions& options, Destination destination = Destination::Wire) {
        PreparedMessage prepared = PrepareMessage(body, list, plain, platform, options);
        return Joined(LayoutPieces(ChooseLayout(plain, prepared), prepared, destination, options),
                      prepared);
    }

    // The whole message as the file gets it, parsed by Python's email package.
    nlohmann::json Decoded(const std::string& subject, const std::string& from_name,
                           const std::vector<std::string>& to_names, const std::string& body,
                           const std::string& list, bool plain, const MessageOptions& options) {
        PreparedMessage prepared = PrepareMessage(body, list, plain, platform, options);
        std::string to;
        // The recipients form one folded header value. The last argument matches the characters
        // already on the line: 4 for "To: " before the first mailbox, 1 for the tab before the
        // others.
        for (std::size_t i = 0; i < to_names.size(); ++i) {
            if (i > 0) to += ",\r\n\t";
            to += MailboxValue(to_names[i], "r" + std::to_string(i) + "@example.org", options,
                               i == 0 ? 4 : 1);
        }
        HeaderValues values{MailboxValue(from_name, "me@example.org", options, 6),
                            to,
                            SubjectValue(subject, options),
                            "Date: Tue, 22 Dec 2026 09:05:07 GMT",
                            "00000000.0000.0000.0000.000000000000",
                            "mail.example"};
        std::vector<Piece> pieces = MessagePieces(values, ChooseLayout(plain, prepared), prepared,
                                                  Destination::File, options);
        std::string bytes;
        // File parts arrive encoded, so their bytes go in unchanged; only the text pieces still
        // need converting from UTF-8 to the message charset.
        for (const Piece& piece : pieces) {
            bytes += piece.file_part > 0 ? prepared.file_parts[piece.file_part].Bytes()
                                         : ToCharset(piece.text, options.charset);
        }
        return testing::MimeDecoded(Write("message.eml", bytes));
    }

    std::filesystem::path folder;
    // Must be declared before platform, because members are initialised in order of declaration
    // and platform is made from it.
    testing::FakePlatform fakes;
    platform::Platform platform = fakes.Fake();
};

// Runs each input twice and expects the Latin-1 result, with two strings replaced, to equal the
// UTF-8 one. The plain bodies are short ASCII without an equals sign, so quoted-printable leaves
// their text unchanged; a plain body holding = would become =3D in the UTF-8 run only.
TEST_F(Messages, AsciiInUtf8ModeDiffersOnlyInCharsetAndTransferEncoding) {
    std::string image = Write("logo.gif", "GIF89a");
    std::string file = Write("notes.txt", "notes");
    struct Case {
        std::string body, list;
        bool plain;
    };
    const Case cases[] = {
        {"Hello,\r\n.line with a period\r\nBye", "", true},
        {"<p>Hi <img src=\"logo.gif\"></p>", "", false},
        {"Hello", file + "*" + file, true},
        {"<p>Hi <img src=\"logo.gif\"></p>", image + "*" + image, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string latin1 = Layout(c.body, c.list, c.plain, kLatin1);
        // Starts the identifiers over, so that the second run draws the same ones as the first and
        // values made from them do not differ.
        fakes.guids.next = 0;
        std::string utf8 = Layout(c.body, c.list, c.plain, kUtf8);
        fakes.guids.next = 0;
        std::string expected = ReplacedAll(latin1, "charset=\"iso-8859-1\"", "charset=\"utf-8\"");
        expected = ReplacedAll(expected, "Content-Transfer-Encoding: 7bit",
                               "Content-Transfer-Encoding: quoted-printable");
        EXPECT_EQ(utf8, expected);
    }
}

TEST_F(Messages, MendsInLatin1Mode) {
    const std::string long_line(2000, 'x');
    // A line over 998 octets: quoted-printable, in the plain and the HTML layouts.
    std::string plain = Layout(long_line, "", true, kLatin1);
    EXPECT_NE(plain.find("Content-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
    // Quoted-printable allows at most 76 characters in a line. The check covers the layout's
    // header lines as well as the body.
    EXPECT_LE(LongestCrLfLine(plain), 76u);
    std::string html = Layout("<p a=b>" + long_line + "</p>", "", false, kLatin1);
    EXPECT_LE(LongestCrLfLine(html), 76u);
    // One pass turns a=b into a=3Db; a second would escape the new equals sign too and give
    // a=3D3Db.
    EXPECT_NE(html.find("<p a=3Db>xxx"), std::string::npos);  // escaped once, not twice

    // 8-bit text: declared 8bit where the server offers 8BITMIME, quoted-printable elsewhere.
    PreparedMessage accented{"caf\xC3\xA9"};
    // Before ::, name lookup skips functions, so Layout here is the type and not the fixture's
    // method of the same name.
    EXPECT_EQ(BodyEncoding(Layout::Plain, accented, kLatin1), TextEncoding::QuotedPrintable);
    EXPECT_EQ(BodyEncoding(Layout::Plain, accented, {Charset::Latin1, true}),
              TextEncoding::EightBit);
    EXPECT_EQ(BodyEncoding(Layout::Mixed, accented, {Charset::Latin1, true}),
              TextEncoding::EightBit);
    EXPECT_EQ(BodyEncoding(Layout::Related, accented, kLatin1), TextEncoding::Prepared);
    EXPECT_EQ(BodyEncoding(Layout::Plain, PreparedMessage{"cafe"}, kLatin1),
              TextEncoding::SevenBit);
    std::string eight = Layout("caf\xC3\xA9", "", true, {Charset::Latin1, true});
    EXPECT_NE(eight.find("Content-Transfer-Encoding: 8bit\r\n"), std::string::npos);
    EXPECT_NE(eight.find("caf\xC3\xA9\r\n.\r\n"), std::string::npos);  // the engine converts
    std::string seven = Layout("caf\xC3\xA9", "", true, kLatin1);
    // The escape is E9, the ISO-8859-1 byte, and not =C3=A9, so the text must be converted before
    // it is escaped. The lone period ends the message on the wire, which is the default
    // destination of Layout.
    EXPECT_NE(seven.find("caf=E9\r\n.\r\n"), std::string::npos);
}

TEST_F(Messages, ABodyHoldingTheBoundaryGetsOtherBoundaries) {
    std::string image = Write("logo.gif", "GIF89a");
    // Two lines of this body look like delimiters, the second like a closing one. If the message
    // used these same boundaries, a parser would end the HTML part at the first of them.
    const std::string body =
        "<p>one</p>\r\n--Boundary_A_3435FE2_6617A_AA\r\n<p>two</p>\r\n"
        "--Boundary_B_3435FE2_6617B_BB--\r\n<img src=\"logo.gif\">";
    PreparedMessage prepared = PrepareMessage(body, image + "*" + image, false, platform);
    ASSERT_EQ(prepared.boundary_suffix.size(), 17u);
    EXPECT_TRUE(
        prepared.file_parts[1].Bytes().starts_with("--" + prepared.OuterBoundary() + "\r\n"));
    std::string message =
        Joined(LayoutPieces(Layout::Related, prepared, Destination::File), prepared);
    EXPECT_NE(message.find("boundary=\"" + prepared.InnerBoundary() + "\""), std::string::npos);
    EXPECT_NE(message.find("--" + prepared.OuterBoundary() + "--\r\n"), std::string::npos);

    // Without the text, the boundaries are the fixed ones and no identifier is spent.
    EXPECT_EQ(PrepareMessage("<p>Boundary_A</p>", "", false, platform).boundary_suffix, "");

    nlohmann::json decoded = Decoded("s", "", {""}, body, image + "*" + image, false, kLatin1);
    ASSERT_TRUE(decoded.is_object());
    ASSERT_EQ(decoded["leaves"].size(), 4u);  // the notice, the HTML and two images
    EXPECT_EQ(decoded["leaves"][1]["type"], "text/html");
    // This paragraph stands after the first false delimiter, so finding it in the HTML leaf shows
    // that the parser did not cut the part there.
    EXPECT_NE(decoded["leaves"][1]["text"].get<std::string>().find("<p>two</p>"),
              std::string::npos);
}

// A backslash never reaches a name: the list takes it for a folder separator.
TEST_F(Messages, FileNamesCannotBreakOutOfTheirParameter) {
    // Linux allows CR, LF and quotes in file names, so these files really exist. Unfiltered, a
    // line break would start a new header or, with a lone period, end the SMTP message and leave
    // RSET to be read as a command. The expected names drop CR and LF, which leaves b.RSET.txt of
    // the first, and put a backslash before each quote.
    const std::string names[] = {"b\r\n.\r\nRSET.txt", "a.t\r\nX-Injected: 1", "q\"x\".txt"};
    for (bool plain : {true, false}) {
        std::string list;
        for (const std::string& name : names) list += Write(name, "data") + "*";
        PreparedMessage prepared = PrepareMessage("<img src=\"x\">", list, plain, platform);
        // Files are numbered from 1, so three files give four entries; the asterisk after the last
        // name adds none.
        ASSERT_EQ(prepared.file_parts.size(), 4u);
        const std::string expected[] = {"b.RSET.txt", "a.tX-Injected: 1", "q\\\"x\\\".txt"};
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(expected[i]);
            const std::string& part = prepared.file_parts[i + 1].Bytes();
            std::string head = part.substr(0, part.find("\r\n\r\n"));
            EXPECT_NE(head.find("\r\n\tName=\"" + expected[i] + "\"\r\n"), std::string::npos);
            if (plain) {
                EXPECT_NE(head.find("\r\n\tFilename=\"" + expected[i] + "\""), std::string::npos);
            }
            for (const std::string& line : Lines(head)) {
                EXPECT_FALSE(line.starts_with("X-Injected") || line == "." || line == "RSET.txt")
                    << line;
            }
        }
    }
}

// The same text serves as subject, display name, file name and body, so each place that encodes
// text meets each script, first in a plain message with attachments, then in HTML with images.
TEST_F(Messages, ReadersDecodeEveryScript) {
    struct Case {
        const char* script;
        std::string text;
    };
    // Literals are split where a letter such as e or d follows an escape: \x9F directly before e
    // would be read as one longer hexadecimal number.
    const Case cases[] = {
        {"Latin",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\x94 5 \xE2\x82\xAC, Zo\xC3\xAB \xC5\x81\xC3\xB3"
         "d\xC5\xBA"},
        {"Greek",
         "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1 "
         "\xCE\xBA\xCF\x8C\xCF\x83\xCE\xBC\xCE\xB5"},
        {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80"},
        {"CJK",
         "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3"
         "\x81\xA1\xE3\x81\xAF"},
        {"RTL", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
        {"Emoji", "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ok \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Long enough to fold and to need soft breaks.
        std::string long_text = c.text + " " + c.text + " " + c.text + " " + c.text;
        std::string name = c.text + ".txt";
        std::string attachment = Write(name, "data");
        std::string image = Write(c.text + ".gif", "GIF89a");
        // The 2000 y's force soft line breaks and the equals sign near the end has to be escaped;
        // a reader must undo both before the text compares equal.
        std::string body = long_text + "\r\n" + std::string(2000, 'y') + "\r\nend = " + c.text;

        nlohmann::json mixed = Decoded(long_text, c.text, {c.text, "Smith, John"}, body,
                                       attachment + "*" + attachment, true, kUtf8);
        ASSERT_TRUE(mixed.is_object());
        EXPECT_EQ(mixed["subject"], long_text);
        EXPECT_EQ(mixed["from"][0][0], c.text);
        ASSERT_EQ(mixed["to"].size(), 2u);  // "Smith, John" is one mailbox
        EXPECT_EQ(mixed["to"][0][0], c.text);
        EXPECT_EQ(mixed["to"][1][0], "Smith, John");
        EXPECT_EQ(mixed["to"][1][1], "r1@example.org");
        // The Internet message format recommends at most 78 characters in a line; MIME limits
        // encoded text to 76.
        EXPECT_LE(mixed["longest_header_line"].get<int>(), 78);
        EXPECT_LE(mixed["longest_line"].get<int>(), 78);
        EXPECT_LE(mixed["leaves"][0]["longest_line"].get<int>(), 76);
        EXPECT_EQ(mixed["defects"], 0);
        ASSERT_EQ(mixed["leaves"].size(), 3u);
        // The text reads back with one line end more than the body had.
        EXPECT_EQ(mixed["leaves"][0]["text"], body + "\r\n");
        EXPECT_EQ(mixed["leaves"][1]["filename"], name);
        EXPECT_EQ(mixed["leaves"][1]["name"], name);

        nlohmann::json related =
            Decoded(c.text, "", {""}, "<p>" + body + "</p><img src=\"" + c.text + ".gif\">",
                    image + "*" + image, false, kUtf8);
        ASSERT_TRUE(related.is_object());
        EXPECT_EQ(related["subject"], c.text);
        EXPECT_EQ(related["defects"], 0);
        EXPECT_LE(related["longest_header_line"].get<int>(), 78);
        EXPECT_LE(related["longest_line"].get<int>(), 78);
        EXPECT_LE(related["leaves"][0]["longest_line"].get<int>(), 76);
        EXPECT_LE(related["leaves"][1]["longest_line"].get<int>(), 76);
        ASSERT_EQ(related["leaves"].size(), 4u);
        // Preparation rewrites the image reference, so the HTML is searched for fragments and not
        // compared whole: src with the file name becomes SRC with cid: and the content id of the
        // first image.
        std::string html = related["leaves"][1]["text"];
        EXPECT_NE(html.find(std::string(2000, 'y')), std::string::npos);
        EXPECT_NE(html.find("end = " + c.text), std::string::npos);
        // The reference still resolves.
        EXPECT_NE(html.find("SRC=\"cid:" + related["leaves"][2]["cid"].get<std::string>() + "\""),
                  std::string::npos);
        EXPECT_EQ(related["leaves"][2]["name"], c.text + ".gif");
    }
}

TEST_F(Messages, ALongLineArrivesWholeInLatin1Mode) {
    // The accented letter makes the text 8-bit and the 2000 z's make the line too long for SMTP,
    // so this body meets both reasons for quoted-printable at once.
    std::string body = "caf\xC3\xA9 " + std::string(2000, 'z');
    nlohmann::json decoded = Decoded("s", "Smith, John", {"x"}, body, "", true, kLatin1);
    ASSERT_TRUE(decoded.is_object());
    EXPECT_EQ(decoded["leaves"][0]["text"], body + "\r\n");
    // The comma belongs to the name; left unquoted in the header, it would make a parser see two
    // mailboxes.
    EXPECT_EQ(decoded["from"][0][0], "Smith, John");
    EXPECT_LE(decoded["leaves"][0]["longest_line"].get<int>(), 76);
}

TEST_F(Messages, TheTestFileUsesTheOptions) {
    std::string bytes;
    {
        PreparedMessage prepared = PrepareMessage("<p>\xC3\xA9</p>", "", false, platform, kUtf8);
        std::string folder_path = folder.string() + "/";
        std::string subject = "\xCE\xB1";
        const std::string server = "mail.example";
        const content::MessageStamps stamps;
        message_file::TestFileInput input{true, folder_path, subject, server, prepared, stamps};
        std::optional<message_file::WriteError> failure =
            message_file::WriteTestFile(input, platform, kUtf8);
        ASSERT_FALSE(failure.has_value()) << failure->Text();
        // The input names only a folder; TestEmail.eml is the name the writer gives the file.
        std::ifstream in(folder / "TestEmail.eml", std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The subject is the two bytes CE B1, which base64 turns into three characters and one padding
    // sign, zrE=.
    EXPECT_NE(bytes.find("Subject: =?utf-8?B?zrE=?=\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("charset=\"utf-8\""), std::string::npos);
    EXPECT_EQ(bytes.find("iso-8859-1"), std::string::npos);
    EXPECT_NE(bytes.find("<p>=C3=A9</p>"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::content

namespace tarvex::content {
namespace {

// Every addition at once, in both charsets, as Python's email package reads it.
TEST_F(Messages, CcReplyToUserHeadersTextBodyAndAttachmentsReadBackWithoutDefects) {
    std::string logo = Write("logo.gif", "GIF89a");
    std::string report = Write("report.pdf", "%PDF-1.4");
    // The non-ASCII letters used below all exist in ISO-8859-1, so the same expectations hold for
    // both charsets.
    for (const MessageOptions& options : {kLatin1, kUtf8}) {
        SCOPED_TRACE(CharsetName(options.charset));
        PreparedMessage prepared =
            PrepareMessage("<p>caf\xC3\xA9 <img src=\"logo.gif\"></p>", logo, false, platform,
                           options, {}, {"Plain caf\xC3\xA9 text", report});
        Expected<std::vector<UserHeader>, HeaderLineError> user = ParseUserHeaders(
            "List-Unsubscribe: <mailto:u@example.org>\r\nX-Note: Gr\xC3\xBC\xC3\x9F"
            "e");
        // The result is dereferenced further down, so a parse error has to stop the test here.
        ASSERT_TRUE(user);
        HeaderValues values{MailboxValue("", "me@example.org", options, 6),
                            MailboxValue("Ann", "a@example.org", options, 4),
                            SubjectValue("Hi", options),
                            "Date: Tue, 22 Dec 2026 09:05:07 GMT",
                            "00000000.0000.0000.0000.000000000000",
                            "mail.example"};
        // The final e is written as \x65 because a plain e after \xB6 would be taken into the
        // escape. The last arguments again match the text before each mailbox: 4 for "Cc: ", 1 for
        // the tab, and 10 for "Reply-To: " below.
        values.Cc = MailboxValue("Z\xC3\xB6\x65", "c@example.org", options, 4) + ",\r\n\t" +
                    MailboxValue("", "d@example.org", options, 1);
        values.ReplyTo = MailboxValue("Smith, John", "r@example.org", options, 10);
        for (const UserHeader& header : *user) {
            values.UserLines.push_back(UserHeaderLine(header, options));
        }
        std::string bytes;
        for (const Piece& piece : MessagePieces(values, ChooseLayout(false, prepared), prepared,
                                                Destination::File, options)) {
            bytes += piece.file_part > 0 ? prepared.file_parts[piece.file_part].Bytes()
                                         : ToCharset(piece.text, options.charset);
        }
        nlohmann::json decoded = testing::MimeDecoded(Write("message.eml", bytes));
        ASSERT_TRUE(decoded.is_object());
        EXPECT_EQ(decoded["defects"], 0);
        EXPECT_EQ(decoded["header_defects"], 0);
        // Plain text comes before HTML because MIME readers prefer the last alternative they can
        // show. The image sits in the related part with the HTML that refers to it, and the PDF
        // stays outside as an ordinary attachment.
        EXPECT_EQ(decoded["tree"],
                  "multipart/mixed(multipart/related(multipart/alternative(text/plain,text/html),"
                  "image/gif),application/pdf)");
        EXPECT_EQ(decoded["from"], nlohmann::json::parse(R"([["", "me@example.org"]])"));
        // The ö is a source character here but escaped bytes above, so the two match only while
        // this file is saved and compiled as UTF-8.
        EXPECT_EQ(decoded["cc"],
                  nlohmann::json::parse(R"([["Zöe", "c@example.org"], ["", "d@example.org"]])"));
        EXPECT_EQ(decoded["reply_to"],
                  nlohmann::json::parse(R"([["Smith, John", "r@example.org"]])"));
        nlohmann::json headers = decoded["headers"];
        // Takes the first pair whose name matches, case included. A missing header gives (none),
        // which then shows in the failure message.
        auto header = [&headers](const std::string& name) {
            for (const nlohmann::json& pair : headers) {
                if (pair[0] == name) return pair[1].get<std::string>();
            }
            return std::string("(none)");
        };
        EXPECT_EQ(header("List-Unsubscribe"), "<mailto:u@example.org>");
        EXPECT_EQ(header("X-Note"),
                  "Gr\xC3\xBC\xC3\x9F"
                  "e");
        const nlohmann::json& leaves = decoded["leaves"];
        ASSERT_EQ(leaves.size(), 4u);
        EXPECT_EQ(leaves[0]["text"], "Plain caf\xC3\xA9 text\r\n");
        EXPECT_NE(leaves[1]["text"].get<std::string>().find("caf\xC3\xA9"), std::string::npos);
        EXPECT_EQ(leaves[2]["type"], "image/gif");
        EXPECT_EQ(leaves[3]["type"], "application/pdf");
        EXPECT_EQ(leaves[3]["filename"], "report.pdf");
        // %PDF-1.4 is 8 bytes long, so no byte was added or lost.
        EXPECT_EQ(leaves[3]["size"], 8);
    }
}

}  // namespace
}  // namespace tarvex::content
