#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "content/addresses.h"
#include "content/header_text.h"
#include "content/message_layout.h"
#include "content/prepare.h"
#include "content/quoted_printable.h"
#include "message_file/message_file.h"
#include "support/crlf_lines.h"
#include "support/fake_platform.h"

namespace tarvex::content {
namespace {

const MessageOptions kLatin1{};
const MessageOptions kUtf8{Charset::Utf8, false};

using testing::Lines;
using testing::LongestCrLfLine;

TEST(QuotedPrintable, EncodesByTheRules) {
    const std::string a74(74, 'a'), a75(75, 'a'), a76(76, 'a');
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"ends in a space \r\nnext", "ends in a space=20\r\nnext"},
        {"ends in a tab\t", "ends in a tab=09"},
        {"inner \t blanks stay", "inner \t blanks stay"},
        {"\xC3\xA9t\xC3\xA9", "=C3=A9t=C3=A9"},
        {"bare\nLF and bare\rCR", "bare\r\nLF and bare\r\nCR"},
        {"ctl\x01\x7F", "ctl=01=7F"},
        {a76, a76},                         // the last character may take 76
        {a76 + "b", a75 + "=\r\n" + "ab"},  // otherwise 75 and the "="
        {a74 + "=", a74 + "=\r\n=3D"},      // an escape is never split
        {a75 + " ", a75 + "=\r\n=20"},      // a space that ends the line
        {"", ""},
        {"\r\n\r\n", "\r\n\r\n"},
    };
    for (const auto& [bytes, encoded] : cases) {
        EXPECT_EQ(EncodeQuotedPrintable(bytes), encoded) << bytes;
        EXPECT_LE(LongestCrLfLine(EncodeQuotedPrintable(bytes)), 76u) << bytes;
    }
}

TEST(QuotedPrintable, PreparedEscapesUndoneOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"a=3Db", "a=b"}, {"=3D3D", "=3D"}, {"x=3d", "x="}, {"=3", "=3"}, {"", ""}};
    for (const auto& [text, plain] : cases) EXPECT_EQ(UnescapeEquals(text), plain) << text;
    EXPECT_EQ(LongestLine("ab\r\nabcd\nabc\rx"), 4u);
}

TEST(HeaderText, SubjectsAndEncodedWords) {
    struct Case {
        std::string subject;
        MessageOptions options;
        std::string value;
    };
    const Case cases[] = {
        {"Hello", kUtf8, "Hello"},  // ASCII as it is
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         kLatin1,
         "Gr\xC3\xBC\xC3\x9F"
         "e"},  // the code page's job
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         kUtf8, "=?utf-8?B?R3LDvMOfZQ==?="},
        {"\xF0\x9F\x98\x80", kUtf8, "=?utf-8?B?8J+YgA==?="},
    };
    for (const Case& c : cases) EXPECT_EQ(SubjectValue(c.subject, c.options), c.value);

    // Long texts of one-, two-, three- and four-byte characters split into whole characters.
    for (std::string unit : {"a\xC3\xA9", "\xCE\xB1", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
        std::string text;
        for (int i = 0; i < 60; ++i) text += unit;
        std::string value = SubjectValue(text, kUtf8);
        std::vector<std::string> lines = Lines("Subject: " + value);
        ASSERT_GT(lines.size(), 1u) << unit;
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            EXPECT_LE(lines[i].size(), kMaxHeaderLine);
            std::string word = i == 0 ? lines[i].substr(9) : lines[i].substr(1);
            EXPECT_TRUE(i == 0 || lines[i][0] == '\t');
            EXPECT_LE(word.size(), kMaxEncodedWord);
            ASSERT_TRUE(word.starts_with("=?utf-8?B?") && word.ends_with("?="));
        }
    }
}

TEST(HeaderText, Mailboxes) {
    struct Case {
        std::string name;
        MessageOptions options;
        std::string value;
    };
    const Case cases[] = {
        {"John Smith", kLatin1, "John Smith <a@example.org>"},
        {"J. Smith", kLatin1, "J. Smith <a@example.org>"},
        {"", kLatin1, " <a@example.org>"},
        {"a@example.org", kLatin1, "a@example.org <a@example.org>"},  // the stand-in for none
        {"Smith, John", kLatin1, "\"Smith, John\" <a@example.org>"},
        {"Smith, John", kUtf8, "\"Smith, John\" <a@example.org>"},
        {"a \"b\" \\c", kLatin1, "\"a \\\"b\\\" \\\\c\" <a@example.org>"},
        {"x<y>;z@w", kLatin1, "\"x<y>;z@w\" <a@example.org>"},
        {"Zo\xC3\xAB", kLatin1, "Zo\xC3\xAB <a@example.org>"},
        {"Zo\xC3\xAB", kUtf8, "=?utf-8?B?Wm/Dqw==?= <a@example.org>"},
        {"Zo\xC3\xAB, Smith", kUtf8, "=?utf-8?B?Wm/DqywgU21pdGg=?= <a@example.org>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MailboxValue(c.name, "a@example.org", c.options, 6), c.value) << c.name;
    }
}

TEST(HeaderText, FileNames) {
    struct Case {
        std::string name;
        MessageOptions options;
        std::string safe, name_parameter, file_name_parameter;
    };
    const Case cases[] = {
        {"report.pdf", kUtf8, "report.pdf", "Name=\"report.pdf\"", "Filename=\"report.pdf\""},
        {"b\r\n.\r\nRSET.txt", kLatin1, "b.RSET.txt", "Name=\"b.RSET.txt\"",
         "Filename=\"b.RSET.txt\""},
        {std::string("a\0\x1b\x7f"
                     "b",
                     5),
         kLatin1, "ab", "Name=\"ab\"", "Filename=\"ab\""},
        {"x\xC2\x85y", kLatin1, "xy", "Name=\"xy\"", "Filename=\"xy\""},  // a C1 control
        {"say \"hi\".txt", kLatin1, "say \"hi\".txt", "Name=\"say \\\"hi\\\".txt\"",
         "Filename=\"say \\\"hi\\\".txt\""},
        {"caf\xC3\xA9.txt", kLatin1, "caf\xC3\xA9.txt", "Name=\"caf\xC3\xA9.txt\"",
         "Filename=\"caf\xC3\xA9.txt\""},
        {"caf\xC3\xA9 1.txt", kUtf8, "caf\xC3\xA9 1.txt", "Name=\"=?utf-8?B?Y2Fmw6kgMS50eHQ=?=\"",
         "Filename*=utf-8''caf%C3%A9%201.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string safe = SafeFileName(c.name);
        EXPECT_EQ(safe, c.safe);
        EXPECT_EQ(NameParameter("Name", safe, c.options), c.name_parameter);
        EXPECT_EQ(FileNameParameter("Filename", safe, c.options), c.file_name_parameter);
    }

    // A long name goes in numbered sections, each line within 78, escapes whole.
    std::string long_name;
    for (int i = 0; i < 40; ++i) long_name += "\xE4\xB8\xAD";
    std::string parameter = FileNameParameter("Filename", long_name + ".txt", kUtf8);
    std::vector<std::string> lines = Lines("\t" + parameter);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("\tFilename*0*=utf-8''%E4%B8%AD"));
    EXPECT_TRUE(lines[1].starts_with("\tFilename*1*=%"));
    for (const std::string& line : lines) EXPECT_LE(line.size(), kMaxHeaderLine) << line;
}

TEST(Addresses, EnvelopeForms) {
    struct Case {
        std::string address;
        bool smtp_utf8;
        std::string envelope;
        AddressProblem problem;
    };
    const Case cases[] = {
        {"a@example.org", false, "a@example.org", AddressProblem::None},
        {"a@b\xC3\xBC"
         "cher.example",
         false, "a@xn--bcher-kva.example", AddressProblem::None},
        {"a@B\xC3\x9C"
         "CHER.example",
         false, "a@xn--bcher-kva.example", AddressProblem::None},
        {"a@b\xC3\xBC"
         "cher.example",
         true,
         "a@b\xC3\xBC"
         "cher.example",
         AddressProblem::None},
        {"zo\xC3\xAB@example.org", false, "zo\xC3\xAB@example.org",
         AddressProblem::LocalPartNeedsSmtpUtf8},
        {"zo\xC3\xAB@example.org", true, "zo\xC3\xAB@example.org", AddressProblem::None},
        {"a@\xE2\x98\x83\xCC\x88.example", false, "a@\xE2\x98\x83\xCC\x88.example",
         AddressProblem::DomainNotConvertible},
    };
    platform::Idn2Converter idna;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EnvelopeAddress envelope = ForEnvelope(c.address, c.smtp_utf8, idna);
        EXPECT_EQ(envelope.address, c.envelope);
        EXPECT_EQ(envelope.problem, c.problem);
        EXPECT_EQ(AddressProblemText(envelope, c.address).empty(),
                  c.problem == AddressProblem::None);
    }
    EXPECT_EQ(AddressProblemText(ForEnvelope("zo\xC3\xAB@example.org", false, idna),
                                 "zo\xC3\xAB@example.org"),
              "The address <zo\xC3\xAB@example.org> has non-ASCII characters before the @, which "
              "only a server offering SMTPUTF8 accepts; this server does not offer it.");
    EXPECT_TRUE(HasNonAsciiLocalPart("zo\xC3\xAB@example.org"));
    EXPECT_FALSE(
        HasNonAsciiLocalPart("a@b\xC3\xBC"
                             "cher.example"));
}

// Only a non-ASCII domain for a server without SMTPUTF8 is converted, and a refusal names the
// converter's reason.
TEST(Addresses, TheConverterIsAskedOnlyWhenTheDomainMustChange) {
    const std::string domain =
        "b\xC3\xBC"
        "cher.example";
    struct Case {
        std::string address;
        bool smtp_utf8;
        std::string envelope;
        std::vector<std::string> asked;
        std::string text;  // of the refusal; empty: none
    };
    const Case cases[] = {
        {"a@example.org", false, "a@example.org", {}, ""},
        {"a@" + domain, true, "a@" + domain, {}, ""},
        {"a@" + domain, false, "a@table.example", {domain}, ""},
        {"a@x" + domain,
         false,
         "a@x" + domain,
         {"x" + domain},
         "The domain of the address <a@x" + domain +
             "> cannot be written in ASCII (IDNA2008): not in the table."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        testing::TableIdna idna;
        idna.table[domain] = "table.example";
        EnvelopeAddress envelope = ForEnvelope(c.address, c.smtp_utf8, idna);
        EXPECT_EQ(envelope.address, c.envelope);
        EXPECT_EQ(idna.asked, c.asked);
        EXPECT_EQ(AddressProblemText(envelope, c.address), c.text);
    }
}

TEST(Charsets, NamesAndTheAutomaticChoice) {
    EXPECT_EQ(CharsetFromName("UTF-8"), Charset::Utf8);
    EXPECT_EQ(CharsetFromName("iso-8859-1"), Charset::Latin1);
    EXPECT_EQ(CharsetFromName("utf8"), std::nullopt);
    EXPECT_EQ(CharsetName(Charset::Utf8), "utf-8");
    struct Case {
        std::string text, address;
        Charset charset;
    };
    const Case cases[] = {
        {"plain? yes", "a@example.org", Charset::Latin1},
        {"caf\xC3\xA9 5 \xE2\x82\xAC \xE2\x80\x94", "a@example.org", Charset::Latin1},
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "a@example.org", Charset::Utf8},  // not in the code page
        {"\xF0\x9F\x98\x80", "a@example.org", Charset::Utf8},
        {"bad \xFF byte", "a@example.org", Charset::Utf8},
        {"plain", "zo\xC3\xAB@example.org", Charset::Utf8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AutomaticCharset({"subject", c.text}, {"me@example.org", c.address}), c.charset)
            << c.text << " " << c.address;
    }
}

}  // namespace
}  // namespace tarvex::content
