#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/commands.h"

namespace tarvex::engine {
namespace {

TEST(Commands, RenderTheirWireLines) {
    struct Case {
        Command command;
        std::string line;
        bool credential;
    };
    const Case cases[] = {
        {Command::Ehlo("[127.0.0.1]"), "EHLO [127.0.0.1]\r\n", false},
        {Command::AuthLogin(), "AUTH LOGIN\r\n", false},
        {Command::AuthPlain(), "AUTH PLAIN\r\n", false},
        {Command::Credential("bWU="), "bWU=\r\n", true},
        {Command::MailFrom("me@example.org"), "MAIL FROM: <me@example.org>\r\n", false},
        {Command::MailFrom("me@example.org", {true, false}),
         "MAIL FROM: <me@example.org> BODY=8BITMIME\r\n", false},
        {Command::MailFrom("zo\xC3\xAB@example.org", {false, true}),
         "MAIL FROM: <zo\xC3\xAB@example.org> SMTPUTF8\r\n", false},
        {Command::MailFrom("me@example.org", {true, true}),
         "MAIL FROM: <me@example.org> BODY=8BITMIME SMTPUTF8\r\n", false},
        {Command::RcptTo("you@example.org"), "RCPT TO: <you@example.org>\r\n", false},
        {Command::MailFrom("me@example.org", {true, false, 4096, "HDRS", "q+2Bx"}),
         "MAIL FROM: <me@example.org> BODY=8BITMIME SIZE=4096 RET=HDRS ENVID=q+2Bx\r\n", false},
        {Command::MailFrom("me@example.org", {false, false, 0, "FULL", ""}),
         "MAIL FROM: <me@example.org> SIZE=0 RET=FULL\r\n", false},
        {Command::RcptTo("you@example.org", {"SUCCESS,DELAY", "rfc822;you@example.org"}),
         "RCPT TO: <you@example.org> NOTIFY=SUCCESS,DELAY ORCPT=rfc822;you@example.org\r\n", false},
        {Command::RcptTo("you@example.org", {"NEVER", ""}),
         "RCPT TO: <you@example.org> NOTIFY=NEVER\r\n", false},
        {Command::Bdat(307, true), "BDAT 307 LAST\r\n", false},
        {Command::Bdat(1048576, false), "BDAT 1048576\r\n", false},
        {Command::Bdat(0, true), "BDAT 0 LAST\r\n", false},
        {Command::Data(), "DATA\r\n", false},
        {Command::Quit(), "QUIT\r\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.command.Line(), c.line);
        EXPECT_EQ(c.command.IsCredential(), c.credential) << c.line;
    }
}

TEST(Commands, EhloDomainIsAQualifiedHostNameOrTheLocalAddress) {
    // inet_addr returns the address in network byte order, so the bytes are stored as they are
    // written.
    platform::IpAddress local = platform::IpAddress::FromV4(inet_addr("192.0.2.7"));
    struct Case {
        std::string host;
        std::string domain;
    };
    // A name without a dot, or with a character such as "@", "_" or a space, is passed over for
    // the address in brackets.
    const Case cases[] = {
        {"mail.example.org", "mail.example.org"},
        {"a-1.b2.example", "a-1.b2.example"},
        {"vm", "[192.0.2.7]"},
        {"", "[192.0.2.7]"},
        {"someone@example.com", "[192.0.2.7]"},
        {"bad_name.example", "[192.0.2.7]"},
        {"space here.example", "[192.0.2.7]"},
    };
    for (const Case& c : cases) EXPECT_EQ(EhloDomain(c.host, local), c.domain) << c.host;
    // With neither a usable name nor a local address, the loopback address stands in.
    EXPECT_EQ(EhloDomain("vm", std::nullopt), "[127.0.0.1]");
}

// RFC 5321 4.1.3: an IPv6 address literal is tagged, and written in its shortest form.
TEST(Commands, EhloDomainTagsAnIpv6LocalAddress) {
    struct Case {
        const char* local;
        const char* domain;
    };
    // The third row is the second address written in full; both give the same text because the
    // literal is made from the 16 bytes.
    const Case cases[] = {
        {"::1", "[IPv6:::1]"},
        {"2001:db8::25", "[IPv6:2001:db8::25]"},
        {"2001:0db8:0000:0000:0000:0000:0000:0025", "[IPv6:2001:db8::25]"},
        {"fd00::2", "[IPv6:fd00::2]"},
    };
    for (const Case& c : cases) {
        platform::IpAddress local;
        // inet_pton fills only the bytes, so the family has to be set by hand.
        local.family = platform::IpAddress::Family::V6;
        ASSERT_EQ(inet_pton(AF_INET6, c.local, local.bytes.data()), 1) << c.local;
        EXPECT_EQ(EhloDomain("vm", local), c.domain) << c.local;
        EXPECT_EQ(EhloDomain("mail.example.org", local), "mail.example.org") << c.local;
    }
}

TEST(Commands, AuthIsOfferedByTheKeywordOfALine) {
    struct Case {
        std::string reply;
        bool offered;
        bool login;
    };
    const Case cases[] = {
        {"250-mail.example\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n", true, true},
        {"250-mail.example\r\n250 AUTH LOGIN\r\n", true, true},
        {"250-mail.example\r\n250 AUTH PLAIN CRAM-MD5\r\n", true, false},
        {"250-mail.example\r\n250-auth=login plain\r\n250 SIZE\r\n", true, true},
        {"250-mail.example\r\n250-AUTH=PLAIN\r\n250 AUTH LOGIN\r\n", true, true},
        {"250-authority.example\r\n250 SIZE 1000\r\n", false, false},
        // The first line names the server; a host called "auth" offers nothing.
        {"250-auth Hello [127.0.0.1]\r\n250 SIZE 1000\r\n", false, false},
        {"250 AUTH greets you\r\n", false, false},
        {"250-mail.example\r\n250-X-AUTHORITY LOGIN\r\n250 SIZE\r\n", false, false},
        {"250-mail.example\r\n250 AUTH\r\n", false, false},
        {"250-mail.example\r\n250 SIZE\r\n250 LOGIN\r\n", false, false},
        {"250-mail.example\n250 AUTH PLAIN LOGINX\n", true, false},
    };
    for (const Case& c : cases) {
        AuthOffer offer = ParseOffer(c.reply).auth;
        EXPECT_EQ(offer.offered, c.offered) << c.reply;
        EXPECT_EQ(offer.login, c.login) << c.reply;
    }
}

TEST(Commands, SmtpUtf8And8BitMimeAreOfferedByTheKeywordOfALine) {
    struct Case {
        std::string reply;
        bool smtp_utf8;
        bool eight_bit_mime;
    };
    const Case cases[] = {
        {"250-mail.example\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", true, true},
        {"250-mail.example\r\n250-smtputf8\r\n250 AUTH LOGIN\r\n", true, false},
        {"250-mail.example\n250 8bitmime\n", false, true},
        {"250 mail.example\r\n", false, false},
        // The first line names the server, whatever its words.
        {"250-SMTPUTF8 8BITMIME\r\n250 SIZE\r\n", false, false},
        // A keyword is a whole word at the start of its line.
        {"250-mail.example\r\n250-X-SMTPUTF8\r\n250-8BITMIMEX\r\n250 SIZE 8BITMIME\r\n", false,
         false},
        {"250-mail.example\r\n250 SMTPUTF8 extra\r\n", true, false},
    };
    for (const Case& c : cases) {
        ExtensionOffer offer = ParseOffer(c.reply).extensions;
        EXPECT_EQ(offer.smtp_utf8, c.smtp_utf8) << c.reply;
        EXPECT_EQ(offer.eight_bit_mime, c.eight_bit_mime) << c.reply;
    }
}

TEST(Commands, PipeliningIsOfferedByAKeywordLineAfterTheFirst) {
    struct Case {
        const char* reply;
        bool offered;
    };
    const Case cases[] = {
        {"250-mail.example\r\n250-PIPELINING\r\n250 SIZE\r\n", true},
        {"250-mail.example\r\n250 pipelining\r\n", true},
        {"250-mail.example\n250 PIPELINING\n", true},
        {"250 mail.example\r\n", false},
        // The first line names the server; a host called so offers nothing.
        {"250-PIPELINING Hello\r\n250 SIZE\r\n", false},
        {"250-mail.example\r\n250 PIPELININGX\r\n", false},
        {"250-mail.example\r\n250 X-PIPELINING\r\n", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseOffer(c.reply).pipelining, c.offered) << c.reply;
}

TEST(Commands, DsnSizeAndChunkingAreReadFromTheirKeywordLines) {
    struct Case {
        const char* reply;
        TransactionOffer offer;
    };
    const Case cases[] = {
        {"250-mail.example\r\n250-DSN\r\n250-SIZE 10240000\r\n250 CHUNKING\r\n",
         {true, true, true, 10240000}},
        {"250-mail.example\r\n250-dsn\r\n250 chunking\r\n", {true, true, false, 0}},
        // SIZE alone, or with 0, declares no limit but is still offered.
        {"250-mail.example\r\n250 SIZE\r\n", {false, false, true, 0}},
        {"250-mail.example\r\n250 SIZE 0\r\n", {false, false, true, 0}},
        // A limit that is no number, or too large for 64 bits, is no limit.
        {"250-mail.example\r\n250 SIZE 10M\r\n", {false, false, true, 0}},
        {"250-mail.example\r\n250 SIZE 99999999999999999999999\r\n", {false, false, true, 0}},
        {"250-mail.example\r\n250 SIZE 18446744073709551610\r\n",
         {false, false, true, 18446744073709551610u}},
        // The first line names the server; keywords are whole words.
        {"250-DSN SIZE 10\r\n250 X-CHUNKING\r\n", {false, false, false, 0}},
        {"250-mail.example\r\n250-DSNX\r\n250-SIZEX 5\r\n250 CHUNKINGS\r\n",
         {false, false, false, 0}},
    };
    for (const Case& c : cases) {
        TransactionOffer offer = ParseOffer(c.reply).transaction;
        EXPECT_EQ(offer.dsn, c.offer.dsn) << c.reply;
        EXPECT_EQ(offer.chunking, c.offer.chunking) << c.reply;
        EXPECT_EQ(offer.size, c.offer.size) << c.reply;
        EXPECT_EQ(offer.size_limit, c.offer.size_limit) << c.reply;
    }
}

TEST(Commands, XtextEncodesPlusEqualsAndWhatIsNotPrintable) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"you@example.org", "you@example.org"},
        {"a+b=c", "a+2Bb+3Dc"},
        {"two words", "two+20words"},
        {"tab\there", "tab+09here"},
        {"~!", "~!"},
        {"\x7F", "+7F"},
        {"zo\xC3\xAB", "zo+C3+AB"},
        {std::string(1, '\0'), "+00"},
    };
    for (const auto& [text, xtext] : cases) EXPECT_EQ(Xtext(text), xtext) << text;
}

// An ASCII address keeps the rfc822 type; one beyond it is utf-8, with its characters as they
// are and only what the type cannot carry escaped.
TEST(Commands, OriginalRecipientTakesTheAddressTypeOfItsCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"you@example.org", "rfc822;you@example.org"},
        {"a+b@example.org", "rfc822;a+2Bb@example.org"},
        {"zo\xC3\xAB@example.org", "utf-8;zo\xC3\xAB@example.org"},
        {"\xC3\xA9+x=y@b\xC3\xBC"
         "cher.de",
         "utf-8;\xC3\xA9\\x{2B}x\\x{3D}y@b\xC3\xBC"
         "cher.de"},
        {"\xC3\xA9\\ \x01@x.org", "utf-8;\xC3\xA9\\x{5C}\\x{20}\\x{01}@x.org"},
    };
    for (const auto& [address, orcpt] : cases) {
        EXPECT_EQ(OriginalRecipient(address), orcpt) << address;
    }
}

}  // namespace
}  // namespace tarvex::engine
