#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "content/file_part.h"
#include "support/ready_send.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {
namespace {

using Operation = FakeSocketLayer::Operation;

struct Case {
    std::string name;
    std::string password;
    std::string to;
    PeerScript script;
    bool streamed_file = false;  // a file attached, read and encoded as the transfer goes
};

// The attachment of the streamed case: a few stretches, so that the transfer reads it in
// several.
const std::string& AttachedFile() {
    static const std::string path = [] {
        std::string name = (std::filesystem::temp_directory_path() /
                            ("tarvex_failure_points_" + std::to_string(::getpid()) + ".bin"))
                               .string();
        std::ofstream(name, std::ios::binary) << std::string(3 * content::kStretchBytes + 11, 'x');
        return name;
    }();
    return path;
}

void Ready(ReadySend& send, const Case& c) {
    send.mailer->Password(c.password);
    send.mailer->ToEmail(c.to);
    if (c.streamed_file) {
        send.mailer->StreamFiles(true);
        send.Prepare("The file is attached.", AttachedFile());
    }
}

std::vector<Case> Cases() {
    const std::vector<std::string> tail = {"250 2.1.0 Sender ok\r\n", "250 2.1.5 Recipient ok\r\n",
                                           "354 go ahead\r\n", "250 2.0.0 Ok: queued\r\n",
                                           "221 2.0.0 Bye\r\n"};
    auto with = [&](std::vector<std::string> start, int extra_recipients = 0) {
        PeerScript script;
        script.replies = std::move(start);
        script.replies.push_back(tail[0]);
        for (int i = 0; i <= extra_recipients; ++i) script.replies.push_back(tail[1]);
        script.replies.insert(script.replies.end(), tail.begin() + 2, tail.end());
        return script;
    };
    return {
        {"plain send", "", "you@example.org", with({"250-peer.test\r\n250 8BITMIME\r\n"})},
        {"LOGIN send", "secret", "you@example.org",
         with({"250-peer.test\r\n250 AUTH LOGIN PLAIN\r\n", "334 VXNlcm5hbWU6\r\n",
               "334 UGFzc3dvcmQ6\r\n", "235 2.7.0 ok\r\n"})},
        {"PLAIN send to two recipients", "secret", "a@example.org*b@example.org",
         with({"250-peer.test\r\n250 AUTH PLAIN\r\n", "334 \r\n", "235 2.7.0 ok\r\n"}, 1)},
        {"streamed attachment", "", "you@example.org", with({"250-peer.test\r\n250 8BITMIME\r\n"}),
         true},
    };
}

// For N = 0, 1, 2, ... the client's N-th connect, send or receive fails, until a send gets
// through: whichever operation fails, the send ends in exactly one outcome that says which,
// its socket is closed once, and nothing is left in the loop.
TEST(FailurePoints, EveryFailedOperationEndsTheSendOnce) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        bool delivered = false;
        int failures = 0;
        for (int n = 0; n < 200 && !delivered; ++n) {
            SCOPED_TRACE("operation " + std::to_string(n));
            ReadySend send(c.script);
            Ready(send, c);
            send.fakes.fake_sockets.fail_at = n;
            RecordingSink::Finish outcome = send.Send();

            std::optional<Operation> failed = send.fakes.fake_sockets.failed;
            EXPECT_EQ(send.fakes.fake_sockets.closed, std::vector<platform::SocketHandle>{7});
            EXPECT_FALSE(send.mailer->Busy());
            if (!failed) {
                delivered = true;
                EXPECT_TRUE(outcome.success) << outcome.error;
                EXPECT_TRUE(send.peer.Client().ends_with("\r\n.\r\nQUIT\r\n"));
                continue;
            }
            ++failures;
            // Once QUIT is out the message is delivered, whatever happens to its reply.
            if (send.peer.Client().ends_with("QUIT\r\n")) {
                EXPECT_EQ(*failed, Operation::Receive);
                EXPECT_TRUE(outcome.success) << outcome.error;
                EXPECT_EQ(outcome.error, "");
                continue;
            }
            EXPECT_FALSE(outcome.success);
            switch (*failed) {
                case Operation::Connect:
                    EXPECT_EQ(outcome.error,
                              "Winsock error - Failed to connect to server. Error number: 111");
                    break;
                case Operation::Send:
                    EXPECT_EQ(outcome.error, "Winsock error - Failed to send. Error number: 32");
                    break;
                case Operation::Receive:
                    EXPECT_EQ(outcome.error,
                              "Winsock error - Failed to receive. Error number: 104");
                    break;
            }
        }
        EXPECT_TRUE(delivered);
        EXPECT_GT(failures, 10) << "every operation of the dialogue was made to fail";
    }
}

// The server ends the stream after any byte of its output, by a close or a reset: the send
// ends once, as a success only when QUIT was already sent.
TEST(FailurePoints, TheServerHangsUpAfterAnyByte) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ReadySend whole(c.script);
        Ready(whole, c);
        ASSERT_TRUE(whole.Send().success);
        const std::size_t total = whole.peer.Server().size();
        for (bool reset : {false, true}) {
            for (std::size_t at = 0; at < total; ++at) {
                SCOPED_TRACE((reset ? "reset after " : "close after ") + std::to_string(at));
                PeerScript script = c.script;
                script.hang_up_after = at;
                script.reset = reset;
                ReadySend send(script);
                Ready(send, c);
                RecordingSink::Finish outcome = send.Send();
                EXPECT_EQ(send.peer.Server(), whole.peer.Server().substr(0, at));
                EXPECT_TRUE(whole.peer.Client().starts_with(send.peer.Client()));
                if (send.peer.Client().ends_with("QUIT\r\n")) {
                    EXPECT_TRUE(outcome.success) << outcome.error;
                } else {
                    EXPECT_FALSE(outcome.success);
                    EXPECT_EQ(outcome.error,
                              reset ? "Winsock error - Failed to receive. Error number: 104"
                                    : "Connection closed by server.");
                }
                if (::testing::Test::HasFailure()) return;
            }
        }
    }
}

}  // namespace
}  // namespace tarvex::testing
