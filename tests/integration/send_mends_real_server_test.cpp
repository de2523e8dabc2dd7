/*
 * Sends a body and a file name that would break a message if copied as they are, and checks that
 * the receiving side parses them without defects. One file and one body serve three message
 * shapes, each with a new peer and sender. The file is made before the sends and its folder
 * removed after the last.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/ready_send.h"
#include "support/smtp_peer.h"

// What the message builder mends reaches a real server and reads back whole, through the
// sender as it stands (the code page, no 8BITMIME).

namespace tarvex::testing {
namespace {

TEST(RealServerMends, LongLinesBoundaryTextEightBitAndUnsafeFileNames) {
    const std::string folder = std::filesystem::temp_directory_path() /
                               ("tarvex-mends-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(folder);
    // Copied raw into a header, this name would end the message at the lone dot and leave RSET as
    // a command. Without its CR and LF it becomes the "b.RSET.dat" expected below.
    const std::string file = folder + "/b\r\n.\r\nRSET.dat";
    std::ofstream(file, std::ios::binary) << "data";

    const std::string long_line(2000, 'x');
    // Joins an eight-bit letter, a line of 2000 characters and a line that looks like a multipart
    // delimiter.
    const std::string body = "caf\xC3\xA9\n" + long_line + "\n--Boundary_A_3435FE2_6617A_AA\nend";
    struct Case {
        const char* name;
        bool plain;
        std::string list;
        std::size_t leaves;
    };
    const Case cases[] = {
        {"plain", true, "", 1},
        {"mixed", true, file + "*" + file, 3},
        {"related", false, file + "*" + file, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer({"--mode", "real"});
        ASSERT_TRUE(peer.Started());
        ReadySend session{kRealSockets};
        session.mailer->UserName(kPeerUser);
        session.mailer->Password(kPeerPassword);
        session.mailer->PlainText(c.plain);
        session.Prepare(c.plain ? body : "<p>" + body + "</p>", c.list);
        RecordingSink::Finish outcome = session.SendTo(peer.Port());
        ASSERT_TRUE(outcome.success) << outcome.error;

        nlohmann::json decoded = MimeDecoded(peer.MessagePath(1));
        ASSERT_TRUE(decoded.is_object());
        EXPECT_EQ(decoded["defects"], 0);
        ASSERT_EQ(decoded["leaves"].size(), c.leaves);
        const nlohmann::json& text = decoded["leaves"][c.plain ? 0 : 1];
        EXPECT_NE(text["text"].get<std::string>().find(long_line), std::string::npos);
        EXPECT_NE(text["text"].get<std::string>().find("caf\xC3\xA9"), std::string::npos);
        // Mail allows at most 998 characters a line, so the long line has to be split for
        // transport and joined again by the parser.
        EXPECT_LE(decoded["longest_line"].get<int>(), 998);
        if (c.plain) {
            EXPECT_EQ(text["encoding"], "quoted-printable");
        }
        // The middle test skips the single-leaf case, where the unsigned 1 - 2 wraps to a huge
        // index.
        for (std::size_t i = c.leaves - 2; c.leaves > 2 && i < c.leaves; ++i) {
            EXPECT_EQ(decoded["leaves"][i]["name"], "b.RSET.dat");
            EXPECT_EQ(decoded["leaves"][i]["size"], 4);
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarvex::testing
