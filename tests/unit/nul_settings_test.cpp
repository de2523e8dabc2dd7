/*
 * Checks the bytes a Mailer sends when a text setting has a NUL in the middle. For each setting a
 * new Mailer runs a whole SMTP exchange over fake sockets, with the server's replies fed in one by
 * one. The NUL must be gone from the sent bytes, and the text after it must stay on the line it
 * came from.
 */
#include <gtest/gtest.h>

#include <string>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "support/fake_platform.h"
#include "support/recording_sink.h"

namespace tarvex::automation {
namespace {

using namespace std::string_literals;

// A server that stops reading a command at NUL would take what follows for a command of its
// own, so a NUL in a text setting must never reach the wire.
TEST(NulInSettings, NeverReachesTheWire) {
    struct Case {
        void (Mailer::*setter)(const Variant&);
        std::string value;
        std::string expected_line;  // what the server sees instead
    };
    // The s suffix keeps the text after the NUL; a plain literal turned into a string would end
    // there.
    const Case cases[] = {
        {&Mailer::ToEmail, "you@example.org\0RCPT TO:<evil@x.test>"s,
         "RCPT TO: <you@example.orgRCPT TO:<evil@x.test>>\r\n"},
        {&Mailer::FromEmail, "me@example.org\0RCPT TO:<evil@x.test>"s,
         "MAIL FROM: <me@example.orgRCPT TO:<evil@x.test>>\r\n"},
        {&Mailer::Subject, "Hi\0RCPT TO:<evil@x.test>"s, "Subject: HiRCPT TO:<evil@x.test>\r\n"},
        {&Mailer::FromName, "Me\0X-Injected: 1"s, "From: MeX-Injected: 1 <me@example.org>\r\n"},
        {&Mailer::ToName, "You\0X-Injected: 1"s, "To: YouX-Injected: 1 <you@example.org>\r\n"},
    };
    for (const Case& c : cases) {
        testing::FakePlatform fakes;
        platform::Platform set = fakes.Fake();
        Runtime runtime(set);
        std::optional<AutomationError> error;
        auto mailer = Mailer::Create(runtime, error);
        ASSERT_NE(mailer, nullptr);
        auto sink = testing::RecordingSink::On(*mailer);
        mailer->Server("127.0.0.1");
        // Usable addresses come first and the setter under test runs after them, so it overrides
        // at most one.
        mailer->FromEmail("me@example.org");
        mailer->ToEmail("you@example.org");
        ((*mailer).*c.setter)(Variant(c.value));
        Variant body("Hello"), files("");
        mailer->PrepareEmail(body, files);

        mailer->Send();
        // The replies answer, in turn, the connection, the greeting, MAIL, RCPT, DATA, the message
        // and QUIT. Each is queued before its Read notification, so there is something to read
        // when the mailer wakes.
        for (const char* reply : {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
                                  "354 go\r\n", "250 queued\r\n", "221 bye\r\n"}) {
            fakes.fake_sockets.incoming.emplace_back(reply);
            fakes.fake_loop.Deliver(platform::Notification::Read);
        }
        ASSERT_EQ(sink->finishes.size(), 1u) << c.expected_line;
        EXPECT_TRUE(sink->finishes[0].success) << sink->finishes[0].error;
        const std::string& sent = fakes.fake_sockets.sent;
        EXPECT_EQ(sent.find('\0'), std::string::npos) << c.expected_line;
        // The leading CR LF makes sure the expected text begins a line.
        EXPECT_NE(sent.find("\r\n" + c.expected_line), std::string::npos) << sent;
        EXPECT_EQ(sent.find("\nRCPT TO:<evil"), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvex::automation
