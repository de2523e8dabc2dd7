/*
 * Checks what a message may carry beyond its body: header lines typed by the user, Cc and
 * Reply-To, attachments and a text body of its own. The first tests call the header functions
 * directly on strings. The Additions tests write real files to a temporary folder, run
 * PrepareMessage with a fake platform and compare the pieces that LayoutPieces then gives. Because
 * the fake identifiers are fixed, whole pieces and boundaries can be compared literally.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "content/header_text.h"
#include "content/message_layout.h"
#include "content/prepare.h"
#include "content/user_headers.h"
#include "support/crlf_lines.h"
#include "support/fake_platform.h"
#include "support/layout_texts.h"

namespace tarvex::content {
namespace {

// The default options write iso-8859-1, as the encoded-words expected below show.
const MessageOptions kLatin1{};
const MessageOptions kUtf8{Charset::Utf8, false};

TEST(UserHeaders, TakesHeaderLinesAndNamesTheFirstItRefuses) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::vector<std::pair<std::string, std::string>> headers;  // when taken
        HeaderRefusal refusal = HeaderRefusal::NoColon;
        std::size_t line = 0;  // when refused
        std::string shown = {};
    };
    // The pairs around a limit belong together: a name of 76 characters passes and one of 77 is
    // refused. A continuation line joins the value with one space, whether it began with a space
    // or a tab, so "one", " two" and "\tthree" give "one two three".
    const Case cases[] = {
        {"", {}},
        {"X-Priority: 1", {{"X-Priority", "1"}}},
        {"List-Unsubscribe: <mailto:u@example.org>\r\nIn-Reply-To:  <a@b>  \r\n\r\n",
         {{"List-Unsubscribe", "<mailto:u@example.org>"}, {"In-Reply-To", "<a@b>"}}},
        {"X-Long: one\r\n two\r\n\tthree", {{"X-Long", "one two three"}}},
        {"X-A: a\rb\0c"s, {{"X-A", "abc"}}},  // CR and NUL go; a bare LF ends the line
        {"X-Empty:", {{"X-Empty", ""}}},
        {"X-A: 1\r\nno colon here", {}, HeaderRefusal::NoColon, 2, "no colon here"},
        {"Bad Name: x", {}, HeaderRefusal::BadName, 1, "Bad Name: x"},
        {": x", {}, HeaderRefusal::BadName, 1, ": x"},
        {std::string(77, 'N') + ": x", {}, HeaderRefusal::BadName, 1, std::string(77, 'N') + ": x"},
        {std::string(76, 'N') + ": x", {{std::string(76, 'N'), "x"}}},
        {"N\xC3\xA4me: x", {}, HeaderRefusal::BadName, 1, "N\xC3\xA4me: x"},
        {"\r\nX-A: 1\r\nfrom: me@example.org",
         {},
         HeaderRefusal::OwnedByMailer,
         3,
         "from: me@example.org"},
        {"Content-Type: text/plain",
         {},
         HeaderRefusal::OwnedByMailer,
         1,
         "Content-Type: text/plain"},
        {"content-disposition: inline",
         {},
         HeaderRefusal::OwnedByMailer,
         1,
         "content-disposition: inline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Expected<std::vector<UserHeader>, HeaderLineError> parsed = ParseUserHeaders(c.text);
        if (c.line == 0) {
            // ASSERT, not EXPECT, because the loop below dereferences parsed.
            ASSERT_TRUE(parsed);
            std::vector<std::pair<std::string, std::string>> got;
            for (const UserHeader& header : *parsed) got.emplace_back(header.name, header.value);
            EXPECT_EQ(got, c.headers);
            continue;
        }
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().refusal, c.refusal);
        EXPECT_EQ(parsed.error().line, c.line);
        EXPECT_EQ(parsed.error().text, c.shown);
    }
    // Mixed case shows that names are compared without regard to it.
    for (std::string_view own : {"From", "TO", "cc", "Bcc", "Subject", "Date", "Message-ID",
                                 "MIME-Version", "Content-ID"}) {
        EXPECT_TRUE(IsOwnHeader(own)) << own;
    }
    // Near misses: "Contents" must not match as a "Content-" name, nor "X-To" by its ending.
    for (std::string_view other : {"X-Mailer-Note", "Reply", "Contents", "Sender", "X-To"}) {
        EXPECT_FALSE(IsOwnHeader(other)) << other;
    }
    EXPECT_EQ(ParseUserHeaders("X-A: 1\r\nSubject: x").error().Description(),
              "Header line 2 \"Subject: x\" names a header the message writes itself.");
}

TEST(UserHeaders, LinesAreWrittenAsTheSubjectIs) {
    struct Case {
        UserHeader header;
        MessageOptions options;
        std::string line;
    };
    // The same "café" is five bytes in UTF-8 and four in iso-8859-1, so the Base64 text differs
    // with the charset. An empty value keeps the blank after the colon.
    const Case cases[] = {
        {{"X-Priority", "1"}, kLatin1, "X-Priority: 1"},
        {{"X-Note", "caf\xC3\xA9"}, kUtf8, "X-Note: =?utf-8?B?Y2Fmw6k=?="},
        {{"X-Note", "caf\xC3\xA9"}, kLatin1, "X-Note: =?iso-8859-1?B?Y2Fm6Q==?="},
        {{"X-Empty", ""}, kLatin1, "X-Empty: "},
    };
    for (const Case& c : cases) EXPECT_EQ(UserHeaderLine(c.header, c.options), c.line);
    // A run of 2000 characters has no blank to fold at, so it can keep within the limit only as
    // encoded-words on several lines.
    std::string long_line = UserHeaderLine({"X-Long", std::string(2000, 'x')}, kUtf8);
    EXPECT_LE(testing::LongestCrLfLine(long_line), kMaxHeaderLine);
}

TEST(HeaderBlock, MailboxListsAsToIsWritten) {
    std::string cc;
    // The last argument matches the width of what stands before the list on its first line: 4 for
    // "Cc: " here, 10 for "Reply-To: " below. A comma, CR LF and tab go in front of an entry only
    // when the list already holds one.
    AppendMailbox(cc, "", "c@example.org", kUtf8, 4);
    AppendMailbox(cc, "Smith, John", "j@example.org", kUtf8, 4);
    AppendMailbox(cc, "Z\xC3\xB6", "z@example.org", kLatin1, 4);
    EXPECT_EQ(cc,
              "<c@example.org>,\r\n\t\"Smith, John\" <j@example.org>,\r\n\t"
              "=?iso-8859-1?B?WvY=?= <z@example.org>");
    std::string reply_to;
    // With its 80-character name the line passes 78, but it has no blank inside the name and is
    // far below 998, so the name stays unencoded.
    AppendMailbox(reply_to, std::string(80, 'R'), "r@example.org", kLatin1, 10);
    EXPECT_EQ(reply_to, std::string(80, 'R') + " <r@example.org>");
}

TEST(HeaderBlock, CcReplyToAndUserLinesTakeTheirPlaces) {
    HeaderValues values{
        "<me@example.org>", "A <a@example.org>", "Hi", "Date: Tue, 22 Dec 2026 09:05:07 GMT", "ID",
        "mail.example"};
    // Returns the lines in the order of the pieces, so the comparisons check places as well as
    // texts.
    auto texts = [](const HeaderValues& v) {
        std::vector<std::string> lines;
        for (const Piece& piece : HeaderPieces(v)) lines.push_back(piece.text);
        return lines;
    };
    const std::vector<std::string> six = {"From: <me@example.org>\r\n",
                                          "To: A <a@example.org>\r\n",
                                          "Subject: Hi\r\n",
                                          "Date: Tue, 22 Dec 2026 09:05:07 GMT\r\n",
                                          "Message-ID: <ID@mail.example>\r\n",
                                          "MIME-Version: 1.0\r\n"};
    EXPECT_EQ(texts(values), six);

    // Reply-To must come right after From, Cc right after To, and the user's lines behind the
    // message's own six.
    values.Cc = "<c@example.org>,\r\n\tD <d@example.org>";
    values.ReplyTo = "<r@example.org>";
    values.UserLines = {"X-Priority: 1", "List-Unsubscribe: <mailto:u@example.org>"};
    EXPECT_EQ(texts(values),
              (std::vector<std::string>{
                  "From: <me@example.org>\r\n", "Reply-To: <r@example.org>\r\n",
                  "To: A <a@example.org>\r\n", "Cc: <c@example.org>,\r\n\tD <d@example.org>\r\n",
                  six[2], six[3], six[4], six[5], "X-Priority: 1\r\n",
                  "List-Unsubscribe: <mailto:u@example.org>\r\n"}));
    // Recipients all in Cc or Bcc: the To line is the empty group.
    values.To.clear();
    // Index 2, since ReplyTo is still set and its line stands between From and To.
    EXPECT_EQ(texts(values)[2], "To: undisclosed-recipients:;\r\n");
}

// Real files in a folder of their own, the fixed identifiers of the fakes.
class Additions : public ::testing::Test {
  protected:
    Additions() {
        // The random suffix keeps test processes running at once out of each other's folder.
        folder = std::filesystem::temp_directory_path() /
                 ("tarvex-additions-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directory(folder);
    }
    ~Additions() override { std::filesystem::remove_all(folder); }

    std::string Write(const std::string& name, const std::string& content) {
        // The temporary stream is destroyed at the end of the statement, so the content is on file
        // before the path is returned.
        std::ofstream(folder / name, std::ios::binary) << content;
        return (folder / name).string();
    }
    std::vector<std::string> Texts(const PreparedMessage& prepared, bool plain,
                                   const MessageOptions& options = {}) {
        std::vector<std::string> texts;
        for (const Piece& piece :
             LayoutPieces(ChooseLayout(plain, prepared), prepared, Destination::Wire, options)) {
            // A file_part of 0 means that the piece holds its own text. Slot 0 of file_parts is
            // therefore no file, and the first file is at index 1.
            texts.push_back(piece.file_part > 0 ? prepared.file_parts[piece.file_part].Bytes()
                                                : piece.text);
        }
        return texts;
    }

    std::filesystem::path folder;
    testing::FakePlatform fakes;
    // Has to follow fakes, from which it is made: members are initialised in the order they are
    // declared.
    platform::Platform platform = fakes.Fake();
};

TEST_F(Additions, AttachmentsBesideImagesGoInAMixedPartAroundTheRest) {
    std::string logo = Write("logo.gif", "GIF89a");
    std::string report = Write("report.pdf", "%PDF-1.4");
    std::string notes = Write("notes.txt", "notes");
    const std::string attachment_head =
        "--" + testing::kC +
        "\r\nContent-Type: application/pdf;\r\n\tName=\"report.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
        "\tFilename=\"report.pdf\"\r\n\r\n";
    struct Case {
        std::string images;
        Layout layout;
    };
    for (const Case& c : {Case{logo, Layout::MixedRelated}, Case{"", Layout::MixedAlternative}}) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        // The attachment list is split at "*" and blanks around a path are dropped. Its middle
        // entry is the path of "missing" with an "x" added, which names no file, so of three
        // entries two are attached.
        PreparedMessage prepared =
            PrepareMessage("<img src=\"logo.gif\">", c.images, false, platform, {}, {},
                           {{}, report + " * " + Write("missing", "") + "x*" + notes});
        EXPECT_EQ(prepared.attachments, 2u);
        ASSERT_EQ(ChooseLayout(false, prepared), c.layout);
        // The attachments come last among the files, in the order of the list: the report is last
        // but one, the notes are last.
        const std::string& pdf = prepared.file_parts[prepared.file_parts.size() - 2].Bytes();
        EXPECT_TRUE(pdf.starts_with(attachment_head)) << pdf;
        EXPECT_NE(prepared.file_parts.back().Bytes().find("Content-Type: text/plain;"),
                  std::string::npos);
        EXPECT_EQ(Texts(prepared, false),
                  testing::ExpectedPieces(c.layout, prepared.body, prepared.file_parts, 2));
    }

    // In plain-text mode the attachments are more files of the mixed layout.
    PreparedMessage plain =
        PrepareMessage("Hi", notes, true, platform, {}, {}, {"not for plain text", report});
    // In plain-text mode the text body is dropped and the report counts as one more file, so
    // attachments stays 0. Three slots are the unused slot 0, the notes and the report.
    EXPECT_EQ(plain.attachments, 0u);
    EXPECT_TRUE(plain.text_body.empty());
    ASSERT_EQ(plain.file_parts.size(), 3u);
    EXPECT_TRUE(plain.file_parts[2].Bytes().starts_with("--" + testing::kA + "\r\n"));
    EXPECT_EQ(Texts(plain, true), testing::ExpectedPieces(Layout::Mixed, "Hi", plain.file_parts));

    // A non-ASCII attachment name per RFC 2231 in UTF-8 mode.
    std::string accented = Write("r\xC3\xA9sum\xC3\xA9.txt", "cv");
    PreparedMessage utf8 =
        PrepareMessage("<p>x</p>", "", false, platform, kUtf8, {}, {{}, accented});
    EXPECT_NE(utf8.file_parts[1].Bytes().find("\tFilename*=utf-8''r%C3%A9sum%C3%A9.txt\r\n"),
              std::string::npos);
}

TEST_F(Additions, TheTextBodyReplacesTheNotice) {
    std::string logo = Write("logo.gif", "GIF89a");
    const std::string text = "Hello =\n.dot line\ncaf\xC3\xA9";
    struct Case {
        std::string images, attachments;
        MessageOptions options;
        Layout layout;
        std::string written;  // the text part as the wire carries it
    };
    // The written text shows four changes at once: "=" becomes "=3D", a dot at a line's start is
    // doubled for the wire, bare LF becomes CR LF, and "é" is escaped in the bytes of the charset.
    // The third case gives the same file as image and as attachment, which must still lead to the
    // mixed layout.
    const Case cases[] = {
        {"", "", kLatin1, Layout::Alternative, "Hello =3D\r\n..dot line\r\ncaf=E9\r\n\r\n"},
        {logo, "", kUtf8, Layout::Related, "Hello =3D\r\n..dot line\r\ncaf=C3=A9\r\n\r\n"},
        {logo, logo, kLatin1, Layout::MixedRelated, "Hello =3D\r\n..dot line\r\ncaf=E9\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        PreparedMessage prepared = PrepareMessage("<p>x</p>", c.images, false, platform, c.options,
                                                  {}, {text, c.attachments});
        ASSERT_EQ(ChooseLayout(false, prepared), c.layout);
        std::vector<std::string> texts = Texts(prepared, false, c.options);
        // Guards texts[2], the piece that holds the text part, or the notice when there is no
        // text.
        ASSERT_GT(texts.size(), 2u);
        EXPECT_EQ(texts[2], c.written);
    }
    // Empty, it is the notice as ever.
    PreparedMessage none = PrepareMessage("<p>x</p>", "", false, platform, {}, {}, {});
    EXPECT_EQ(Texts(none, false)[2], testing::kNotice);
}

TEST_F(Additions, TheBoundariesStayClearOfTheNewTexts) {
    std::string report = Write("report.pdf", "%PDF-1.4");
    // The text body quotes the third boundary as the fixed identifiers would give it, so preparing
    // has to add a suffix to keep the boundary out of the content.
    PreparedMessage prepared = PrepareMessage("<p>x</p>", "", false, platform, {}, {},
                                              {"quoting Boundary_C_3435FE2_6617C_CC", report});
    EXPECT_EQ(prepared.boundary_suffix.size(), 17u);
    EXPECT_TRUE(
        prepared.file_parts[1].Bytes().starts_with("--" + prepared.MixedBoundary() + "\r\n"));
    // Without attachments the third boundary is not in the message, so its text is no matter.
    EXPECT_EQ(
        PrepareMessage("<p>Boundary_C_3435FE2_6617C_CC</p>", "", false, platform).boundary_suffix,
        "");
}

}  // namespace
}  // namespace tarvex::content
