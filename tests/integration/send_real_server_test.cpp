#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "support/ready_send.h"
#include "support/smtp_peer.h"

namespace tarvex::testing {
namespace {

// Files in a folder of their own, removed when the test ends.
class Folder {
  public:
    Folder() {
        static int count = 0;
        // The process id keeps test processes running at the same time apart, and the counter
        // keeps folders within one process apart.
        m_path = std::filesystem::temp_directory_path() /
                 ("tarvex_send_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        std::filesystem::create_directories(m_path);
    }
    ~Folder() { std::filesystem::remove_all(m_path); }
    // Writes size bytes, each the low eight bits of one draw from a generator started with seed.
    // All byte values can occur, including zero, CR and LF, so the file must be written and sent
    // as binary.
    std::string Add(const std::string& name, std::size_t size, unsigned seed) {
        std::string bytes(size, '\0');
        std::mt19937 random(seed);
        for (char& c : bytes) c = static_cast<char>(random());
        std::string path = (m_path / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

  private:
    std::filesystem::path m_path;
};

void UsePeerAccount(ReadySend& session) {
    session.mailer->UserName(kPeerUser);
    session.mailer->Password(kPeerPassword);
}

TEST(RealServer, EveryLayoutReachesItWithAuthenticationAndSeveralRecipients) {
    struct Case {
        std::string name;
        bool plain;
        std::vector<std::string> files;
        std::string mechanisms;
        std::string tree;
    };
    const Case cases[] = {
        {"plain", true, {}, "LOGIN PLAIN", "text/plain"},
        {"alternative", false, {}, "PLAIN", "multipart/alternative(text/plain,text/html)"},
        {"mixed",
         true,
         {"report.pdf", "data.bin"},
         "PLAIN",
         "multipart/mixed(text/plain,application/pdf,application/octet-stream)"},
        {"related",
         false,
         {"logo.gif", "photo.jpg"},
         "LOGIN PLAIN",
         "multipart/related(multipart/alternative(text/plain,text/html),image/gif,image/jpeg)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer({"--mode", "real", "--mechanisms", c.mechanisms});
        ASSERT_TRUE(peer.Started());
        Folder folder;
        std::vector<std::string> paths;
        std::string list;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            paths.push_back(folder.Add(c.files[i], 5000 + 777 * i, static_cast<unsigned>(i)));
            list += (i ? "*" : "") + paths.back();
        }
        ReadySend session{kRealSockets};
        UsePeerAccount(session);
        session.mailer->PlainText(c.plain);
        session.mailer->ToEmail("a@example.org * b@example.org*c@example.org");
        session.mailer->ToName("Ann*Bob");
        session.Prepare(c.plain ? "Dear all,\n.\nregards"
                                : "<html><body><p>Hi</p><img src=\"logo.gif\">"
                                  "<img SRC=\"photo.jpg\"></body></html>",
                        list);
        RecordingSink::Finish outcome = session.SendTo(peer.Port());
        ASSERT_TRUE(outcome.success) << outcome.error;

        nlohmann::json envelope = peer.Envelope(1);
        EXPECT_EQ(envelope["mail_from"], "me@example.org");
        EXPECT_EQ(envelope["rcpt_tos"],
                  nlohmann::json({"a@example.org", "b@example.org", "c@example.org"}));
        EXPECT_EQ(envelope["authenticated"], true);
        EXPECT_EQ(envelope["login"], kPeerUser);
        EXPECT_EQ(envelope["mechanism"], c.mechanisms == "PLAIN" ? "PLAIN" : "LOGIN");

        nlohmann::json summary = peer.Summary(1, paths);
        EXPECT_EQ(summary["tree"], c.tree);
        EXPECT_EQ(summary["defects"], 0);
        EXPECT_EQ(summary["subject"], "Hi");
        // The parser reads the third entry, whose name is its address, as the bare address.
        EXPECT_EQ(summary["to"], "Ann <a@example.org>, Bob <b@example.org>, c@example.org");
        int same = 0;
        for (const nlohmann::json& leaf : summary["leaves"]) {
            if (leaf.contains("same")) {
                EXPECT_TRUE(leaf["same"].get<bool>()) << leaf.dump();
                ++same;
            }
        }
        EXPECT_EQ(same, static_cast<int>(c.files.size()));
        if (!c.plain) {
            for (const nlohmann::json& cid : summary["cids"]) {
                EXPECT_NE(std::find(summary["html_cids"].begin(), summary["html_cids"].end(), cid),
                          summary["html_cids"].end())
                    << "the HTML part refers to every inline image: " << cid;
            }
            EXPECT_EQ(summary["cids"].size(), c.files.size());
        }
    }
}

TEST(RealServer, AWrongPasswordFailsWithTheServersReply) {
    SmtpPeer peer({"--mode", "real"});
    ASSERT_TRUE(peer.Started());
    ReadySend session{kRealSockets};
    session.mailer->UserName(kPeerUser);
    session.mailer->Password("wrong");
    RecordingSink::Finish outcome = session.SendTo(peer.Port());
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.error.starts_with("535 ")) << outcome.error;
    EXPECT_FALSE(std::filesystem::exists(peer.MessagePath(1)));
}

// Kept or streamed, a large file arrives whole: to a server behind a reader that takes the
// bytes in small pieces (the encoder runs ahead of the socket), and from a file that reads
// slowly (the transfer waits for the encoder).
TEST(RealServer, A20MiBAttachmentReachesItByteIdenticalWhoeverIsSlower) {
    struct Case {
        std::string name;
        bool streamed;
        bool slow_server;
        std::chrono::microseconds read_delay;
    };
    const Case cases[] = {
        {"kept, slow reader", false, true, {}},
        {"kept while it is encoded, slow file", false, false, std::chrono::milliseconds(2)},
        {"streamed, slow reader", true, true, {}},
        {"streamed, slow file", true, false, std::chrono::milliseconds(2)},
    };
    Folder folder;
    std::string path = folder.Add("big.bin", 20 * 1024 * 1024, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--mode", "real"};
        if (c.slow_server) options.push_back("--slow");
        SmtpPeer peer(options);
        ASSERT_TRUE(peer.Started());
        ReadySend session{kRealSockets};
        session.fakes.real_files.read_delay = c.read_delay;
        UsePeerAccount(session);
        session.mailer->StreamFiles(c.streamed);
        session.Prepare("The file is attached.", path);
        EXPECT_EQ(session.State().prepared->file_parts.at(1).IsStreamed(), c.streamed);
        RecordingSink::Finish outcome = session.SendTo(peer.Port());
        ASSERT_TRUE(outcome.success) << outcome.error;
        nlohmann::json summary = peer.Summary(1, {path});
        EXPECT_EQ(summary["tree"], "multipart/mixed(text/plain,application/octet-stream)");
        ASSERT_EQ(summary["leaves"].size(), 2u);
        EXPECT_EQ(summary["leaves"][1]["size"], 20 * 1024 * 1024);
        EXPECT_EQ(summary["leaves"][1]["same"], true);
    }
}

// A streamed file whose size changes after PrepareEmail ends the send before the end of the
// data, naming the file: the server gets no message, never a part cut short or padded out.
TEST(RealServer, AStreamedFileThatChangesSizeIsNeverSentCutShort) {
    for (bool grows : {false, true}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        SmtpPeer peer({"--mode", "real"});
        ASSERT_TRUE(peer.Started());
        Folder folder;
        std::string path = folder.Add("changing.bin", 6 * 1024 * 1024, 3);
        ReadySend session{kRealSockets};
        UsePeerAccount(session);
        session.mailer->StreamFiles(true);
        session.Prepare("The file is attached.", path);
        std::filesystem::resize_file(path, grows ? 7 * 1024 * 1024 : 3 * 1024 * 1024);
        RecordingSink::Finish outcome = session.SendTo(peer.Port());
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.error, "The file \"" + path +
                                     "\" changed its size while the message was being sent; the "
                                     "message was not completed.");
        ASSERT_TRUE(session.mailer->LastOutcome());
        EXPECT_EQ(session.mailer->LastOutcome()->kind, outcome::Kind::FileChanged);
        EXPECT_FALSE(std::filesystem::exists(peer.MessagePath(1)));
    }
}

}  // namespace
}  // namespace tarvex::testing
