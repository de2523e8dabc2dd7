/*
 * Sends non-ASCII texts, names, addresses and file names through the mailer and compares what
 * arrives with what was set. Each test starts a peer in real mode, sets the mailer's properties,
 * calls Prepare and then SendTo with the peer's port. After a successful send it reads the
 * envelope for the MAIL options, and two of the three tests also read the decoded message for its
 * content. The peer's SMTPUTF8 switch and the mailer's charset decide which form is expected on
 * the wire.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/ready_send.h"
#include "support/smtp_peer.h"

// Messages in every script reach a real server and read back, through Python's email package,
// as the texts they were made of.

namespace tarvex::testing {
namespace {

// A folder for the life of one test. The random suffix keeps runs at the same time apart, and the
// destructor removes the contents too, even when an ASSERT leaves the test early.
class TempFolder {
  public:
    TempFolder()
        : m_path(std::filesystem::temp_directory_path() /
                 ("tarvex-charset-" + std::to_string(std::random_device{}()))) {
        std::filesystem::create_directory(m_path);
    }
    ~TempFolder() { std::filesystem::remove_all(m_path); }
    std::string File(const std::string& name, const std::string& content) const {
        std::string path = (m_path / name).string();
        // The temporary stream closes with this statement, so the file is complete before its path
        // is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

  private:
    std::filesystem::path m_path;
};

// The parser keeps the message's CR LF in the text it decodes.
std::string WithLineFeeds(const nlohmann::json& text) {
    // Dropping each CR lets the decoded text be compared with sources that use a bare line feed.
    std::string out;
    for (char c : text.get<std::string>()) {
        if (c != '\r') out.push_back(c);
    }
    return out;
}

// Adds whole copies, so no multi-byte character is cut, and the result may exceed the size asked
// for: the 19-byte CJK text needs 106 copies for 2000 bytes and gives 2014. The text must not be
// empty, or the loop would not end.
std::string Repeated(const std::string& text, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += text;
    return out;
}

TEST(RealServerCharset, EveryScriptReadsBackAsItWasWritten) {
    TempFolder folder;
    struct Case {
        const char* script;
        std::string text;
        // Chooses an HTML body with .png files or a plain one with .dat files, and with it the
        // part count expected below.
        bool html;
    };
    const Case cases[] = {
        {"Latin",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x80\x94 5 \xE2\x82\xAC, \xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         false},
        {"Greek", "\xCE\x9A\xCE\xB1\xCE\xBB\xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1", true},
        {"Cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80",
         false},
        {"CJK", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C \xE6\x97\xA5\xE6\x9C\xAC", false},
        {"RTL", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", true},
        {"emoji", "\xF0\x9F\x98\x80 \xF0\x9F\x8E\x89 ok", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The peer is started with SMTPUTF8 enabled, so its absence from the envelope below is the
        // sender's own decision.
        SmtpPeer peer({"--mode", "real", "--smtputf8"});
        ASSERT_TRUE(peer.Started());
        ReadySend session{kRealSockets};
        session.mailer->UserName(kPeerUser);
        session.mailer->Password(kPeerPassword);
        ASSERT_FALSE(session.mailer->Charset(automation::Variant("utf-8")).has_value());
        // Long enough that the subject and the names are split over several encoded-words.
        const std::string subject = c.text + " " + c.text + " " + c.text + " " + c.text;
        session.mailer->Subject(subject);
        session.mailer->FromName(c.text);
        // The star separates entries, and the two names below pair with these addresses in order.
        // The comma in the second name must stay part of the name and not make a third recipient.
        session.mailer->ToEmail("you@example.org*them@example.org");
        session.mailer->ToName(c.text + "*Smith, " + c.text);
        session.mailer->PlainText(!c.html);
        const std::string long_line = Repeated(c.text, 2000);
        // Three things quoted-printable must handle: "=", which is its own escape character, a
        // line far over its limit, and spaces before a line end, which are lost unless encoded.
        const std::string text = c.text + "\n= " + long_line + "  \nend";
        const std::string file = folder.File(c.text + (c.html ? ".png" : ".dat"), "data");
        session.Prepare(c.html ? "<p>" + text + "</p>" : text, file + "*" + file);
        RecordingSink::Finish outcome = session.SendTo(peer.Port());
        ASSERT_TRUE(outcome.success) << outcome.error;

        nlohmann::json decoded = MimeDecoded(peer.MessagePath(1));
        ASSERT_TRUE(decoded.is_object());
        EXPECT_EQ(decoded["defects"], 0);
        EXPECT_EQ(decoded["subject"], subject);
        EXPECT_EQ(decoded["from"][0][0], c.text);
        ASSERT_EQ(decoded["to"].size(), 2u);
        EXPECT_EQ(decoded["to"][0][0], c.text);
        EXPECT_EQ(decoded["to"][1][0], "Smith, " + c.text);
        // The mail format recommends at most 78 characters a line; quoted-printable has its own
        // limit of 76, checked on the body below.
        EXPECT_LE(decoded["longest_header_line"].get<int>(), 78);
        EXPECT_LE(decoded["longest_line"].get<int>(), 78);

        const nlohmann::json& leaves = decoded["leaves"];
        // A plain message has its body and two files. An HTML message has one more leaf in front,
        // so its body is at index 1.
        ASSERT_EQ(leaves.size(), c.html ? 4u : 3u);
        const nlohmann::json& body = leaves[c.html ? 1 : 0];
        EXPECT_EQ(body["encoding"], "quoted-printable");
        EXPECT_LE(body["longest_line"].get<int>(), 76);
        // A search, because the HTML case wraps the text in a paragraph and more may follow it.
        EXPECT_NE(WithLineFeeds(body["text"]).find(text), std::string::npos);
        // The files are the last two leaves: indexes 1 and 2 of three, or 2 and 3 of four.
        for (std::size_t i = leaves.size() - 2; i < leaves.size(); ++i) {
            const std::string name = c.text + (c.html ? ".png" : ".dat");
            EXPECT_EQ(leaves[i]["name"], name);
            if (!c.html) {
                EXPECT_EQ(leaves[i]["filename"], name);
            }
            EXPECT_EQ(leaves[i]["size"], 4);
        }
        // Every address is ASCII: nothing asks for SMTPUTF8.
        EXPECT_EQ(peer.Envelope(1)["mail_options"], nlohmann::json::array());
    }
}

TEST(RealServerCharset, UnicodeAddressesGoWithSmtpUtf8) {
    SmtpPeer peer({"--mode", "real", "--smtputf8"});
    ASSERT_TRUE(peer.Started());
    ReadySend session{kRealSockets};
    ASSERT_FALSE(session.mailer->Charset(automation::Variant("utf-8")).has_value());
    const std::string from =
        "zo\xC3\xAB@b\xC3\xBC"
        "cher.example";
    const std::string to =
        "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5"
        "\xD1\x80.\xD1\x80\xD1\x84";
    session.mailer->FromEmail(from);
    session.mailer->ToEmail(to);
    session.mailer->BypassPassword(true);
    session.Prepare("Hello");
    RecordingSink::Finish outcome = session.SendTo(peer.Port());
    ASSERT_TRUE(outcome.success) << outcome.error;
    nlohmann::json envelope = peer.Envelope(1);
    // The domain must arrive as the UTF-8 that was set, not converted to its xn-- form.
    EXPECT_EQ(envelope["mail_from"], from);
    EXPECT_EQ(envelope["rcpt_tos"], nlohmann::json::array({to}));
    // The array must match exactly. The body is plain ASCII, so no BODY option may appear beside
    // this one.
    EXPECT_EQ(envelope["mail_options"], nlohmann::json::array({"SMTPUTF8"}));
}

TEST(RealServerCharset, EightBitLatinTextGoesAs8BitWithBody8BitMime) {
    // Started without the SMTPUTF8 switch, and no charset is set below, so this covers the
    // mailer's default.
    SmtpPeer peer({"--mode", "real"});
    ASSERT_TRUE(peer.Started());
    ReadySend session{kRealSockets};
    session.mailer->UserName(kPeerUser);
    session.mailer->Password(kPeerPassword);
    session.mailer->ToName("Smith, John");
    session.Prepare("caf\xC3\xA9");
    RecordingSink::Finish outcome = session.SendTo(peer.Port());
    ASSERT_TRUE(outcome.success) << outcome.error;

    EXPECT_EQ(peer.Envelope(1)["mail_options"], nlohmann::json::array({"BODY=8BITMIME"}));
    nlohmann::json decoded = MimeDecoded(peer.MessagePath(1));
    ASSERT_TRUE(decoded.is_object());
    EXPECT_EQ(decoded["defects"], 0);
    ASSERT_EQ(decoded["to"].size(), 1u);
    EXPECT_EQ(decoded["to"][0][0], "Smith, John");
    const nlohmann::json& body = decoded["leaves"][0];
    EXPECT_EQ(body["encoding"], "8bit");
    // JSON text is UTF-8, so the accented letter compares as two bytes whatever charset the
    // message used. The final line feed was not in the text given to Prepare.
    EXPECT_EQ(WithLineFeeds(body["text"]), "caf\xC3\xA9\n");
}

}  // namespace
}  // namespace tarvex::testing
