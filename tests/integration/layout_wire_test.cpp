/*
 * Sends whole messages over loopback to a scripted SMTP server and compares what arrives with the
 * expected bytes. A test prepares the message in a ReadySend session, sends it to the server's
 * port, stops the server and then reads the messages it took. The layout test also takes the
 * client's recorded talk apart, to check how the message was cut into pieces, while the others
 * look at line ends, dots and long lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "content/header_values.h"
#include "content/message_layout.h"
#include "support/layout_texts.h"
#include "support/ready_send.h"
#include "support/scripted_smtp_server.h"

namespace tarvex::engine {
namespace {

using content::Layout;
using testing::ExpectedPieces;
using testing::kRealSockets;
using testing::ReadySend;
using testing::ScriptedSmtpServer;
using testing::SmtpScript;

// Files for the layouts with file parts, removed when the test ends.
class Files {
  public:
    Files() {
        // The process id keeps test programs that run side by side apart, and the counter does the
        // same for objects within one program.
        m_dir = std::filesystem::temp_directory_path() /
                ("tarvex_layout_" + std::to_string(::getpid()) + "_" + std::to_string(++s_count));
        std::filesystem::create_directories(m_dir);
    }
    ~Files() { std::filesystem::remove_all(m_dir); }
    std::string Add(const std::string& name, const std::string& bytes) {
        std::filesystem::path path = m_dir / name;
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before its path is handed out.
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

Sent SendAndCapture(ReadySend& session) {
    ScriptedSmtpServer server(SmtpScript{});
    session.mailer->Verbose(true);
    testing::RecordingSink::Finish outcome = session.SendTo(server.Port());
    server.Stop();
    EXPECT_TRUE(outcome.success) << outcome.error;
    Sent sent;
    // The server's copy lacks the closing dot line, which the client's pieces include, so it is
    // put back for the comparison. With no message or several, the text stays empty and the
    // caller's check fails.
    if (server.Messages().size() == 1) sent.message = server.Messages()[0] + ".\r\n";
    bool after_go_ahead = false;
    for (const std::string& item : session.events->talk) {
        // The 354 reply opens the window and the 250 for the finished message closes it. Earlier
        // 250 replies change nothing, as the window is still shut.
        if (item.starts_with("IN: 354")) after_go_ahead = true;
        if (item.starts_with("IN: 250")) after_go_ahead = false;
        if (after_go_ahead && item.starts_with("OUT: ")) {
            // Drops the five characters of "OUT: " and the two that end the item. A 13-byte piece
            // makes an item of 20, and 20 - 7 gives 13 again.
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
    // Files and the setting at send time choose the layout. The last case changes the setting
    // after preparation and must come out as mixed, not related.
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
        // The length 9 is given because the data holds a zero byte, where a plain C string would
        // end: six letters and digits plus three bytes.
        std::string list = c.files ? files.Add("notes.txt", "some notes\n") + "*" +
                                         files.Add("pic.gif", std::string("GIF89a\0\1\2", 9))
                                   : "";
        ReadySend session{kRealSockets};
        session.mailer->PlainText(c.plain_at_preparation);
        session.mailer->ToEmail("a@example.org*b@example.org");
        session.mailer->ToName("Ann");
        session.Prepare("Line one\r\n<b>Line two</b>", list);
        session.mailer->PlainText(c.plain_at_send);
        // A copy, so drawing an id from it foretells the one the send will use without using it
        // up. It must be taken after Prepare and before the send.
        testing::SequenceGuids guids = session.fakes.guids;
        std::string id = content::NewUniqueId(guids);
        Sent sent = SendAndCapture(session);

        const content::PreparedMessage& prepared = *session.State().prepared;
        // Two files make three parts and none make one: always one more than the files.
        ASSERT_EQ(prepared.file_parts.size(), c.files ? 3u : 1u);
        std::vector<std::string> expected = {"From: Me <me@example.org>\r\n",
                                             "To: Ann <a@example.org>,\r\n\t<b@example.org>\r\n",
                                             "Subject: Hi\r\n",
                                             content::DateHeader(session.fakes.clock) + "\r\n",
                                             "Message-ID: <" + id + "@127.0.0.1>\r\n",
                                             "MIME-Version: 1.0\r\n"};
        for (const std::string& piece :
             ExpectedPieces(c.layout, prepared.body, prepared.file_parts)) {
            expected.push_back(piece);
        }
        EXPECT_EQ(sent.pieces, expected);
        std::string wire;
        for (const std::string& piece : expected) wire += piece;
        // The check above proves where the pieces are cut; this one proves that the server
        // received the same bytes in one run.
        EXPECT_EQ(sent.message, wire);
    }
}

TEST(Layouts, BodyLinesAreNormalisedAndStuffedOnTheWire) {
    ReadySend session{kRealSockets};
    // A Linux text file's line ends, and a line that would end the data early.
    session.Prepare("first\n.\nMAIL FROM:<intruder@example.org>\n.hidden\nlast\n");
    ScriptedSmtpServer server(SmtpScript{});
    ASSERT_TRUE(session.SendTo(server.Port()).success);
    server.Stop();
    ASSERT_EQ(server.Messages().size(), 1u);
    std::string message = server.Messages()[0];
    // The lone dot arrives as two and ".hidden" as "..hidden", since the server keeps the lines as
    // sent. Without the doubling, the MAIL line would be read as a command.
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
    ReadySend session{kRealSockets};
    session.mailer->PlainText(false);
    // 3 + 193 + 4 characters make 200, far below SMTP's limit of 998 for a line, so nothing calls
    // for a break.
    std::string line = "<p>" + std::string(193, 'x') + "</p>";
    ASSERT_EQ(line.size(), 200u);
    session.Prepare(line);
    ScriptedSmtpServer server(SmtpScript{});
    ASSERT_TRUE(session.SendTo(server.Port()).success);
    server.Stop();
    ASSERT_EQ(server.Messages().size(), 1u);
    // The line ends on both sides are part of the search, so a break added anywhere inside the
    // line would fail it.
    EXPECT_NE(server.Messages()[0].find("\r\n" + line + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::engine
