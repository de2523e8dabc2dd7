#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "content/header_values.h"
#include "content/message_layout.h"
#include "support/scripted_smtp_server.h"
#include "support/send_session.h"

namespace tarvex::engine {
namespace {

using content::ChooseLayout;
using content::HeaderPieces;
using content::HeaderValues;
using content::Layout;
using content::LayoutPieces;
using content::Piece;
using content::TransparentBody;
using testing::ScriptedSmtpServer;
using testing::SendSession;
using testing::SmtpScript;

// The texts below are written out from the message format, not from the code's tables.
const std::string kPlainHead =
    "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: 7bit\r\nX-Mailer: Tarvex from Orlund\r\n\r\n";
const std::string kNotice =
    "This is an HTML webpage email.\r\n"
    "If you do not see it try selecting View -> Message as HTML\r\n"
    "or View -> Message Body -> As Original HTML\r\n"
    "from the menu of your email program.\r\n\r\n";
const std::string kTextPartQp =
    "Content-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
const std::string kHtmlPartQp =
    "Content-Type: text/html;\r\n\tcharset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
const std::string kA = "Boundary_A_3435FE2_6617A_AA";
const std::string kB = "Boundary_B_3435FE2_6617B_BB";

// Pieces 7 onward of each layout for a body and file parts as given.
std::vector<std::string> ExpectedPieces(Layout layout, const std::string& body,
                                        const std::vector<std::string>& parts) {
    std::vector<std::string> pieces;
    switch (layout) {
        case Layout::Plain:
            return {kPlainHead, body + "\r\n.\r\n"};
        case Layout::Alternative:
            return {"Content-Type: multipart/alternative;\r\n\tboundary=\"" + kA +
                        "\"\r\nX-Mailer: Tarvex from Orlund\r\n\r\n",
                    "--" + kA + "\r\n" + kTextPartQp,
                    kNotice,
                    "--" + kA + "\r\n" + kHtmlPartQp,
                    body + "\r\n\r\n",
                    "--" + kA + "--\r\n.\r\n"};
        case Layout::Mixed:
            pieces = {"Content-Type: multipart/mixed;\r\n\tboundary=\"" + kA +
                          "\"\r\nX-Mailer: Tarvex from Orlund\r\n\r\n",
                      "--" + kA +
                          "\r\nContent-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
                          "Content-Transfer-Encoding: 7bit\r\n\r\n",
                      body + "\r\n\r\n"};
            break;
        case Layout::Related:
            pieces = {"Content-Type: multipart/related;\r\n\tboundary=\"" + kA +
                          "\";\r\n\ttype=\"multipart/alternative\"\r\n"
                          "X-Mailer: Tarvex from Orlund\r\n\r\n",
                      "--" + kA + "\r\nContent-Type: multipart/alternative;\r\n\tboundary=\"" + kB +
                          "\"\r\n\r\n--" + kB + "\r\n" + kTextPartQp,
                      kNotice,
                      "--" + kB + "\r\n" + kHtmlPartQp,
                      body + "\r\n\r\n",
                      "--" + kB + "--\r\n\r\n"};
            break;
    }
    for (std::size_t i = 1; i < parts.size(); ++i) pieces.push_back(parts[i]);
    pieces.push_back("--" + kA + "--\r\n.\r\n");
    return pieces;
}

TEST(Layouts, EachLayoutIsItsPiecesInOrder) {
    struct Case {
        bool plain;
        std::vector<std::string> parts;
        Layout layout;
    };
    const std::vector<std::string> none = {""};
    const std::vector<std::string> two = {"", "--" + kA + "\r\nONE\r\n\r\n",
                                          "--" + kA + "\r\nTWO\r\n\r\n"};
    const Case cases[] = {
        {true, none, Layout::Plain},
        {false, none, Layout::Alternative},
        {true, two, Layout::Mixed},
        {false, two, Layout::Related},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.layout));
        content::PreparedMessage prepared{"Body", c.parts};
        ASSERT_EQ(ChooseLayout(c.plain, prepared), c.layout);
        std::vector<std::string> texts;
        for (const Piece& piece : LayoutPieces(c.layout, prepared)) {
            texts.push_back(piece.file_part > 0 ? prepared.FileParts[piece.file_part] : piece.text);
            EXPECT_TRUE(piece.file_part == 0 || piece.text.empty());
        }
        EXPECT_EQ(texts, ExpectedPieces(c.layout, "Body", c.parts));
    }
}

TEST(Layouts, HeaderBlockIsSixLines) {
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

// Files for the layouts with file parts, removed when the test ends.
class Files {
  public:
    Files() {
        m_dir = std::filesystem::temp_directory_path() /
                ("tarvex_layout_" + std::to_string(::getpid()) + "_" + std::to_string(++s_count));
        std::filesystem::create_directories(m_dir);
    }
    ~Files() { std::filesystem::remove_all(m_dir); }
    std::string Add(const std::string& name, const std::string& bytes) {
        std::filesystem::path path = m_dir / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

  private:
    static inline int s_count = 0;
    std::filesystem::path m_dir;
};

struct Sent {
    std::string message;
    std::vector<std::string> pieces;  // the OUT items after the go-ahead for DATA
};

Sent SendAndCapture(SendSession& session) {
    ScriptedSmtpServer server(SmtpScript{});
    session.mailer->Verbose(true);
    testing::RecordingSink::Finish outcome = session.SendTo(server.Port());
    server.Stop();
    EXPECT_TRUE(outcome.success) << outcome.error;
    Sent sent;
    if (server.Messages().size() == 1) sent.message = server.Messages()[0] + ".\r\n";
    bool after_go_ahead = false;
    for (const std::string& item : session.events->talk) {
        if (item.starts_with("IN: 354")) after_go_ahead = true;
        if (item.starts_with("IN: 250")) after_go_ahead = false;
        if (after_go_ahead && item.starts_with("OUT: ")) {
            sent.pieces.push_back(item.substr(5, item.size() - 7));
        }
    }
    return sent;
}

TEST(Layouts, EveryLayoutArrivesByteForByteInItsPieces) {
    struct Case {
        std::string name;
        bool plain_at_preparation;
        bool plain_at_send;
        bool files;
        Layout layout;
    };
    const Case cases[] = {
        {"plain", true, true, false, Layout::Plain},
        {"alternative", false, false, false, Layout::Alternative},
        {"mixed", true, true, true, Layout::Mixed},
        {"related", false, false, true, Layout::Related},
        {"html prepared, sent as plain", false, true, true, Layout::Mixed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Files files;
        std::string list = c.files ? files.Add("notes.txt", "some notes\n") + "*" +
                                         files.Add("pic.gif", std::string("GIF89a\0\1\2", 9))
                                   : "";
        SendSession session;
        session.mailer->PlainText(c.plain_at_preparation);
        session.mailer->ToEmail("a@example.org*b@example.org");
        session.mailer->ToName("Ann");
        session.Prepare("Line one\r\n<b>Line two</b>", list);
        session.mailer->PlainText(c.plain_at_send);
        testing::SequenceGuids guids = session.fakes.guids;
        std::string id = content::NewUniqueId(guids);
        Sent sent = SendAndCapture(session);

        const content::PreparedMessage& prepared = *session.State().prepared;
        ASSERT_EQ(prepared.FileParts.size(), c.files ? 3u : 1u);
        std::vector<std::string> expected = {
            "From: Me <me@example.org>\r\n",
            "To: Ann <a@example.org>,\r\n\tb@example.org <b@example.org>\r\n",
            "Subject: Hi\r\n",
            content::DateHeader(session.fakes.clock) + "\r\n",
            "Message-ID: <" + id + "@127.0.0.1>\r\n",
            "MIME-Version: 1.0\r\n"};
        for (const std::string& piece :
             ExpectedPieces(c.layout, prepared.MessageBody, prepared.FileParts)) {
            expected.push_back(piece);
        }
        EXPECT_EQ(sent.pieces, expected);
        std::string wire;
        for (const std::string& piece : expected) wire += piece;
        EXPECT_EQ(sent.message, wire);
    }
}

TEST(Layouts, BodyLinesAreNormalisedAndStuffedOnTheWire) {
    SendSession session;
    // A Linux text file's line ends, and a line that would end the data early.
    session.Prepare("first\n.\nMAIL FROM:<intruder@example.org>\n.hidden\nlast\n");
    ScriptedSmtpServer server(SmtpScript{});
    ASSERT_TRUE(session.SendTo(server.Port()).success);
    server.Stop();
    ASSERT_EQ(server.Messages().size(), 1u);
    std::string message = server.Messages()[0];
    EXPECT_TRUE(message.ends_with(
        "\r\n\r\nfirst\r\n..\r\nMAIL FROM:<intruder@example.org>\r\n..hidden\r\nlast\r\n\r\n"))
        << message;
    EXPECT_EQ(message.find('\n'), message.find("\r\n") + 1);
    for (std::size_t at = message.find('\n'); at != std::string::npos;
         at = message.find('\n', at + 1)) {
        ASSERT_EQ(message[at - 1], '\r') << "no bare LF at " << at;
    }
}

TEST(Layouts, ALongHtmlLineStaysWhole) {
    SendSession session;
    session.mailer->PlainText(false);
    std::string line = "<p>" + std::string(193, 'x') + "</p>";
    ASSERT_EQ(line.size(), 200u);
    session.Prepare(line);
    ScriptedSmtpServer server(SmtpScript{});
    ASSERT_TRUE(session.SendTo(server.Port()).success);
    server.Stop();
    ASSERT_EQ(server.Messages().size(), 1u);
    EXPECT_NE(server.Messages()[0].find("\r\n" + line + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::engine
