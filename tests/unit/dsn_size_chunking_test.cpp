#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/ready_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

using automation::Variant;

TEST(DsnMembers, KeepWhatTheyCanTakeAndRefuseTheRestWith380) {
    struct Case {
        const char* member;
        Variant value;
        std::optional<std::string> kept;  // nothing: refused, the value before stays
    };
    const Case cases[] = {
        {"Notify", Variant("never"), "never"},
        {"Notify", Variant("NEVER"), "never"},
        {"Notify", Variant("success,failure,delay"), "success,failure,delay"},
        {"Notify", Variant(" Delay , failure "), "delay,failure"},
        {"Notify", Variant(""), ""},
        {"Notify", Variant("never,success"), std::nullopt},
        {"Notify", Variant("success,success"), std::nullopt},
        {"Notify", Variant("success,"), std::nullopt},
        {"Notify", Variant("always"), std::nullopt},
        {"Notify", Variant(std::int32_t{1}), std::nullopt},
        {"ReturnContent", Variant("full"), "full"},
        {"ReturnContent", Variant("Headers"), "headers"},
        {"ReturnContent", Variant(""), ""},
        {"ReturnContent", Variant("hdrs"), std::nullopt},
        {"EnvelopeId", Variant("batch 7+x=1"), "batch 7+x=1"},
        {"EnvelopeId", Variant(std::string(100, 'a')), std::string(100, 'a')},
        {"EnvelopeId", Variant(std::string(101, 'a')), std::nullopt},
        // Each "+" takes three characters as xtext.
        {"EnvelopeId", Variant(std::string(34, '+')), std::nullopt},
        {"EnvelopeId", Variant("caf\xC3\xA9"), std::nullopt},
    };
    for (const Case& c : cases) {
        automation::Converted<std::string> text = c.value.ToText();
        SCOPED_TRACE(std::string(c.member) + " " + (text ? *text : "?"));
        ReadySend send;
        Variant before;
        ASSERT_FALSE(GetProperty(*send.mailer, c.member, before).has_value());
        std::optional<automation::AutomationError> error =
            PutProperty(*send.mailer, c.member, c.value);
        Variant now;
        ASSERT_FALSE(GetProperty(*send.mailer, c.member, now).has_value());
        if (c.kept) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(now, Variant(*c.kept));
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->number, 380);
            EXPECT_EQ(now, before);
        }
    }
}

TEST(DsnMembers, ChunkingIsOnUntilTurnedOff) {
    ReadySend send;
    Variant value;
    ASSERT_FALSE(GetProperty(*send.mailer, "Chunking", value).has_value());
    EXPECT_EQ(value, Variant(true));
    ASSERT_TRUE(send.Put("Chunking", Variant(false)));
    ASSERT_FALSE(GetProperty(*send.mailer, "Chunking", value).has_value());
    EXPECT_EQ(value, Variant(false));
}

// A file of this many bytes, made for the test and removed with it.
class Attachment {
  public:
    Attachment(const std::string& name, std::size_t size) {
        m_path = std::filesystem::temp_directory_path() /
                 ("tarvex-dsn-" + std::to_string(::getpid()) + "-" + name);
        std::ofstream(m_path, std::ios::binary) << std::string(size, 'x');
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() { std::filesystem::remove(m_path); }
    std::string Path() const { return m_path.string(); }

  private:
    std::filesystem::path m_path;
};

// The SIZE= that MAIL FROM declared.
std::uint64_t DeclaredSize(const std::string& mail_from) {
    std::size_t at = mail_from.find(" SIZE=");
    EXPECT_NE(at, std::string::npos) << mail_from;
    if (at == std::string::npos) return 0;
    return std::stoull(mail_from.substr(at + 6));
}

// Sends with every recipient accepted: what MAIL FROM declared, and the octets that carried
// the message (after DATA with its transparency and "." line, or the chunks after their BDAT
// lines).
struct Measured {
    std::uint64_t declared = 0;
    std::uint64_t sent = 0;
};

// A server offering SIZE without a limit that accepts everything.
PeerScript AcceptingAll(bool chunking, std::size_t recipients) {
    PeerScript script;
    std::vector<std::string>& replies = script.replies;
    replies = {chunking ? "250-peer.test\r\n250-SIZE\r\n250 CHUNKING\r\n"
                        : "250-peer.test\r\n250 SIZE 0\r\n",
               "250 ok\r\n"};
    for (std::size_t n = 0; n < recipients; ++n) replies.push_back("250 ok\r\n");
    if (!chunking) replies.push_back("354 go ahead\r\n");
    replies.push_back("250 queued\r\n");
    replies.push_back("221 bye\r\n");
    return script;
}

Measured Measure(ReadySend& send, bool chunking) {
    RecordingSink::Finish outcome = send.Send();
    EXPECT_TRUE(outcome.success) << outcome.error;
    const std::vector<std::string>& commands = send.peer.Commands();
    Measured measured;
    if (commands.size() < 3) return measured;
    measured.declared = DeclaredSize(commands[1]);
    const std::string& message = commands[commands.size() - 2];
    std::size_t line_end = message.find("\r\n") + 2;
    if (chunking) {
        EXPECT_TRUE(message.starts_with("BDAT ")) << message.substr(0, 40);
        measured.sent = message.size() - line_end;
    } else {
        measured.sent = message.size();
    }
    return measured;
}

TEST(DeclaredSize, NeverBelowWhatIsSentAndCloseAboveIt) {
    Attachment small("small.bin", 3000);
    Attachment large("large.bin", 300 * 1024);
    struct Case {
        const char* name;
        std::string charset;
        bool html;
        std::string subject;
        std::string to;
        std::string to_names;
        std::string body;
        std::string files;
    };
    const Case cases[] = {
        {"plain", "iso-8859-1", false, "Hi", "you@example.org", "You", "Hello", ""},
        {"lines of dots", "iso-8859-1", false, "Hi", "you@example.org", "You",
         ".one\n..two\r\n.\r\nthree", ""},
        {"code page text", "iso-8859-1", false, "Caf\xC3\xA9 cr\xC3\xA8me",
         "a@example.org*b@example.org", "Z\xC3\xB6\xC3\xAB*B", "Caf\xC3\xA9\nna\xC3\xAFve", ""},
        {"utf-8", "utf-8", true, "\xCE\xA3\xCE\xB1 \xE2\x82\xAC", "you@example.org",
         "\xE2\x82\xAC Euro", "<p>\xCE\xA3</p>", ""},
        {"attachments", "iso-8859-1", false, std::string(300, 's'),
         "a@example.org*b@example.org*c@example.org", "A*B*C", "See the files.",
         small.Path() + "*" + large.Path()},
        {"html and an attachment", "utf-8", true, "Report", "you@example.org", "You",
         "<p>Hello</p>", large.Path()},
    };
    for (const Case& c : cases) {
        for (bool chunking : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (chunking ? " BDAT" : " DATA"));
            std::size_t recipients = 1 + std::count(c.to.begin(), c.to.end(), '*');
            ReadySend send(AcceptingAll(chunking, recipients));
            ASSERT_TRUE(send.Put("Charset", Variant(c.charset)));
            send.mailer->PlainText(!c.html);
            send.mailer->Subject(c.subject);
            send.mailer->ToEmail(c.to);
            send.mailer->ToName(c.to_names);
            send.Prepare(c.body, c.files);
            Measured measured = Measure(send, chunking);
            EXPECT_GE(measured.declared, measured.sent);
            // The room left in the Date and Message-ID lines, a few transparency dots, and
            // the code page's octets for the names' letters.
            EXPECT_LE(measured.declared, measured.sent + 48);
        }
    }
}

TEST(DeclaredSize, OverTheServersLimitNothingOfTheMessageGoes) {
    Attachment large("over.bin", 64 * 1024);
    PeerScript script;
    script.replies = {"250-peer.test\r\n250-PIPELINING\r\n250 SIZE 65536\r\n"};
    ReadySend send(script);
    send.Prepare("Hello", large.Path());
    RecordingSink::Finish outcome = send.Send();
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.error.starts_with("The message is ")) << outcome.error;
    EXPECT_TRUE(outcome.error.ends_with(" bytes; the server takes at most 65536."))
        << outcome.error;
    EXPECT_EQ(send.peer.Client(), "EHLO [127.0.0.1]\r\n");
    const std::optional<outcome::SendOutcome>& last = send.mailer->LastOutcome();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->kind, outcome::Kind::MessageTooLarge);
    EXPECT_EQ(last->size_limit, 65536u);
    EXPECT_GT(last->message_bytes, 65536u);
    EXPECT_EQ(outcome::DispositionOf(*last), outcome::Disposition::Permanent);
}

TEST(Chunks, TheTrafficReportShowsEachBdatLineWithItsChunk) {
    PeerScript script;
    script.replies = {"250-peer.test\r\n250 CHUNKING\r\n",
                      "250 ok\r\n",
                      "250 ok\r\n",
                      "250 ok\r\n",
                      "250 ok\r\n",
                      "250 queued\r\n",
                      "221 bye\r\n"};
    ReadySend send(script);
    ASSERT_TRUE(send.Put("Verbose", Variant(true)));
    send.runtime.AcquireEngine()->NextSettings().chunk_bytes = 50;
    RecordingSink::Finish outcome = send.Send();
    ASSERT_TRUE(outcome.success) << outcome.error;
    std::vector<std::string> chunks;
    for (const std::string& item : send.events->talk) {
        if (item.starts_with("OUT: BDAT ")) chunks.push_back(item);
    }
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_TRUE(chunks[0].starts_with("OUT: BDAT 235\r\nFrom: Me <me@example.org>\r\n"));
    EXPECT_TRUE(chunks[0].ends_with("\tcharset=\"iso-8859-1\"\r\n\r\n")) << chunks[0];
    EXPECT_EQ(chunks[1],
              "OUT: BDAT 50\r\nContent-Transfer-Encoding: 7bit\r\nX-Mailer: Tarvex \r\n");
    EXPECT_EQ(chunks[2], "OUT: BDAT 22 LAST\r\nfrom Orlund\r\n\r\nHello\r\n\r\n");
}

}  // namespace
}  // namespace tarvex::testing
