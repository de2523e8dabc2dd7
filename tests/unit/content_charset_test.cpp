/*
 * Checks how text becomes message bytes in both charsets: quoted-printable bodies, encoded and
 * folded header values, file name parameters, envelope addresses and the automatic choice of
 * charset. Most tests run tables of input and exact output. For long texts, where many splits
 * would be right, they check the line lengths instead and decode the value again with Unfolded to
 * see that nothing was lost. Two limits run through the header tests: 998 octets that no line may
 * pass, and kMaxHeaderLine, the narrower width for folded and encoded lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "content/addresses.h"
#include "content/base64.h"
#include "content/header_text.h"
#include "content/message_layout.h"
#include "content/prepare.h"
#include "content/quoted_printable.h"
#include "message_file/message_file.h"
#include "support/crlf_lines.h"
#include "support/fake_platform.h"

namespace tarvex::content {
namespace {

// The second field is false in both; the cases below that set it to true expect 8bit bodies.
const MessageOptions kLatin1{};
const MessageOptions kUtf8{Charset::Utf8, false};

using testing::Lines;
using testing::LongestCrLfLine;

TEST(QuotedPrintable, EncodesByTheRules) {
    // Lengths around the 76-character limit. After 74 characters "=3D" would end at 77, so the
    // line breaks before it and the whole escape moves to the next line.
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
    // The length check repeats the limit for each case, whatever its expected text says.
    for (const auto& [bytes, encoded] : cases) {
        EXPECT_EQ(EncodeQuotedPrintable(bytes), encoded) << bytes;
        EXPECT_LE(LongestCrLfLine(EncodeQuotedPrintable(bytes)), 76u) << bytes;
    }
}

// Undoing goes over the text once: "=3D3D" becomes "=3D" and not "=". Lower-case "=3d" counts as
// well, and an incomplete "=3" is left alone.
TEST(QuotedPrintable, PreparedEscapesUndoneOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"a=3Db", "a=b"}, {"=3D3D", "=3D"}, {"x=3d", "x="}, {"=3", "=3"}, {"", ""}};
    for (const auto& [text, plain] : cases) EXPECT_EQ(UnescapeEquals(text), plain) << text;
    // The answer 4 needs each kind of line end to count: with LF ignored "abcd" would run on, and
    // with CR ignored "abc\rx" would make 5.
    EXPECT_EQ(LongestLine("ab\r\nabcd\nabc\rx"), 4u);
}

// What a layout writes for a body, the part's declared encoding and the body's text.
std::pair<std::string, std::string> WrittenBody(Layout layout, const std::string& body,
                                                const MessageOptions& options) {
    // Only the body is set; the other fields keep their defaults, so the message has no files.
    PreparedMessage prepared{body};
    std::string message;
    // The pieces are joined and converted to the charset, so the result can be compared as bytes.
    for (const Piece& piece : LayoutPieces(layout, prepared, Destination::File, options)) {
        message += ToCharset(piece.text, options.charset);
    }
    std::string encoding = TransferEncodingName(BodyEncoding(layout, prepared, options)).data();
    return {encoding, message};
}

TEST(QuotedPrintable, EveryPartDeclaredSoIsSo) {
    struct Case {
        Layout layout;
        std::string body;
        MessageOptions options;
        std::string encoding, written;  // the body as the part carries it
    };
    // The escaped "é" takes three characters, so the line would reach 1000 and pass 998. The body
    // is then encoded with soft breaks, and the first line is 75 characters and "=".
    const std::string long_line(997, 'a');
    // In the HTML layouts the body arrives with its "=" already escaped, so "a=3Db" must not
    // become "a=3D3Db". In the plain layout the same "é" is sent as the raw byte E9 once 8bit is
    // allowed.
    const Case cases[] = {
        // The prepared HTML keeps its bytes where they are ASCII.
        {Layout::Alternative, "<p a=3Db>x</p>", kLatin1, "quoted-printable", "<p a=3Db>x</p>"},
        {Layout::Alternative, "<p>caf\xC3\xA9 \xE2\x82\xAC</p>", kLatin1, "quoted-printable",
         "<p>caf=E9 =80</p>"},
        {Layout::Related,
         "a\x01"
         "b\tc\x7F",
         kLatin1, "quoted-printable", "a=01b\tc=7F"},
        {Layout::Alternative, "<p>caf\xC3\xA9</p>", kUtf8, "quoted-printable", "<p>caf=C3=A9</p>"},
        // Escapes that would take a line past 998 octets: quoted-printable throughout.
        {Layout::Alternative, long_line + "\xC3\xA9", kLatin1, "quoted-printable",
         std::string(75, 'a') + "=\r\n"},
        // A NUL goes in neither 7bit nor 8bit.
        {Layout::Plain, std::string("a\0b", 3), kLatin1, "quoted-printable", "a=00b"},
        {Layout::Plain, std::string("a\0b\xC3\xA9", 5), MessageOptions{Charset::Latin1, true},
         "quoted-printable", "a=00b=E9"},
        {Layout::Plain, "caf\xC3\xA9", MessageOptions{Charset::Latin1, true}, "8bit", "caf\xE9"},
        {Layout::Plain, "plain\x01", kLatin1, "7bit", "plain\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        auto [encoding, message] = WrittenBody(c.layout, c.body, c.options);
        EXPECT_EQ(encoding, c.encoding);
        // The declared encoding is looked for in the written header too, since a reader of the
        // message goes by that and not by what BodyEncoding returned.
        EXPECT_NE(message.find("Content-Transfer-Encoding: " + c.encoding + "\r\n"),
                  std::string::npos);
        // The blank line in front ties the expected text to the start of a part's body.
        EXPECT_NE(message.find("\r\n\r\n" + c.written), std::string::npos) << message;
    }
}

TEST(HeaderText, SubjectsAndEncodedWords) {
    struct Case {
        std::string subject;
        MessageOptions options;
        std::string value;
    };
    // The five characters of the second subject are five bytes in iso-8859-1 and seven in UTF-8,
    // hence the two Base64 texts.
    const Case cases[] = {
        {"Hello", kUtf8, "Hello"},  // ASCII as it is
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         kLatin1, "=?iso-8859-1?B?R3L832U=?="},  // the code page's bytes, encoded
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         kUtf8, "=?utf-8?B?R3LDvMOfZQ==?="},
        {"\xF0\x9F\x98\x80", kUtf8, "=?utf-8?B?8J+YgA==?="},
    };
    for (const Case& c : cases) EXPECT_EQ(SubjectValue(c.subject, c.options), c.value);

    // Long texts of one-, two-, three- and four-byte characters split into whole characters.
    for (std::string unit : {"a\xC3\xA9", "\xCE\xB1", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"}) {
        std::string text;
        // Sixty repeats make each text too long for one encoded-word, the shortest being 120
        // bytes.
        for (int i = 0; i < 60; ++i) text += unit;
        std::string value = SubjectValue(text, kUtf8);
        std::vector<std::string> lines = Lines("Subject: " + value);
        ASSERT_GT(lines.size(), 1u) << unit;
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            EXPECT_LE(lines[i].size(), kMaxHeaderLine);
            // The first line loses "Subject: ", nine characters, and a later line its leading tab,
            // which leaves the bare encoded-word.
            std::string word = i == 0 ? lines[i].substr(9) : lines[i].substr(1);
            EXPECT_TRUE(i == 0 || lines[i][0] == '\t');
            EXPECT_LE(word.size(), kMaxEncodedWord);
            ASSERT_TRUE(word.starts_with("=?utf-8?B?") && word.ends_with("?="));
        }
    }
}

// The text a header value stands for: folds undone, encoded-words of the charset decoded and
// the blanks between them dropped (RFC 2047 6.2).
std::string Unfolded(std::string value, Charset charset) {
    // Only the CR LF goes. The blank after it stays, as a fold is made at a blank that belongs to
    // the text.
    for (std::size_t at; (at = value.find("\r\n")) != std::string::npos;) value.erase(at, 2);
    const std::string start = "=?" + std::string(CharsetName(charset)) + "?B?";
    // Text that was folded without being encoded is complete at this point.
    if (!value.starts_with(start)) return value;
    std::string bytes;
    // Each search starts behind the last "?=", so the blanks between two words are skipped. The
    // bytes are gathered first and converted together at the end.
    for (std::size_t at = 0; (at = value.find(start, at)) != std::string::npos;) {
        std::size_t end = value.find("?=", at + start.size());
        bytes += Base64Decode(value.substr(at + start.size(), end - at - start.size()));
        at = end + 2;
    }
    return FromCharset(bytes, charset);
}

TEST(HeaderText, LongTextsKeepEveryLineWithin998Octets) {
    enum Form { AsItIs, Folded, Encoded };
    struct Case {
        std::string text;
        Form form;
    };
    std::string words;
    for (int i = 0; i < 400; ++i) words += (i ? " " : "") + std::string("word");
    // The limits are counted with what stands before the text. "Subject: " and 989 characters make
    // 998, and 990 make 999. On a line of its own a run has one blank before it, so 997 characters
    // fit and 998 force encoding.
    const Case cases[] = {
        {std::string(989, 'a'), AsItIs},  // "Subject: " and 989 octets: 998, as today
        {std::string(990, 'a'), Encoded},
        {std::string(10000, 'a'), Encoded},
        {words, Folded},
        {"x " + std::string(997, 'b') + " y", Folded},  // the long run fits a line of its own
        {"x " + std::string(998, 'b') + " y", Encoded},
        {std::string(600, 'c') + "  " + std::string(600, 'd') + "  ", Folded},
    };
    for (const MessageOptions& options : {kLatin1, kUtf8}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text.substr(0, 20) + " " + std::to_string(c.text.size()) + " " +
                         std::string(CharsetName(options.charset)));
            std::string value = SubjectValue(c.text, options);
            std::vector<std::string> lines = Lines("Subject: " + value);
            for (const std::string& line : lines) {
                EXPECT_LE(line.size(), 998u);
                // A line of blanks alone could be taken for the end of the header. The last case,
                // which ends in two blanks, would give one if folded there.
                EXPECT_FALSE(line.find_first_not_of(" \t") == std::string::npos) << "blank line";
            }
            // The round trip catches a lost or doubled blank, which the length checks would let
            // pass.
            EXPECT_EQ(Unfolded(value, options.charset), c.text);
            switch (c.form) {
                case AsItIs:
                    EXPECT_EQ(value, c.text);
                    break;
                case Folded:
                    EXPECT_GT(lines.size(), 1u);
                    // Without this check a value that was encoded needlessly would also pass as
                    // folded.
                    EXPECT_EQ(value.find("=?"), std::string::npos);
                    break;
                case Encoded:
                    for (const std::string& line : lines) EXPECT_LE(line.size(), kMaxHeaderLine);
                    break;
            }
        }
    }
    // The folded words keep to 78 where they can.
    EXPECT_LE(LongestCrLfLine("Subject: " + SubjectValue(words, kUtf8)), kMaxHeaderLine);

    // Names and file names the same way, in both charsets.
    for (const MessageOptions& options : {kLatin1, kUtf8}) {
        SCOPED_TRACE(CharsetName(options.charset));
        // 1500 characters without a blank can't be folded, so this name has to be encoded.
        const std::string word(1500, 'F');
        std::string from = "From: " + MailboxValue(word, "a@example.org", options, 6);
        EXPECT_LE(LongestCrLfLine(from), 998u);
        // The address may follow on the same line or, where the last word leaves no room, on a new
        // one after a tab.
        EXPECT_TRUE(from.ends_with(" <a@example.org>") || from.ends_with("\t<a@example.org>"));
        // The comma would call for quotes in a short name. At this length the name goes into
        // encoded-words, where the comma needs none.
        std::string quoted = "From: " + MailboxValue("Smith, " + word, "a@example.org", options, 6);
        EXPECT_LE(LongestCrLfLine(quoted), 998u);
        EXPECT_EQ(quoted.find('"'), std::string::npos) << "encoded-words, not a long quoted string";
        std::string spaced = MailboxValue(words, "a@example.org", options, 6);
        EXPECT_LE(LongestCrLfLine("From: " + spaced), kMaxHeaderLine);
        EXPECT_EQ(spaced.find("=?"), std::string::npos);

        // 1200 characters are more than a line holds. The 990 used further down just fit: tab,
        // "Name=", two quotes and the name make 998.
        std::string name = std::string(1200, 'n') + ".txt";
        std::string parameter = "\t" + NameParameter("Name", name, options);
        EXPECT_LE(LongestCrLfLine(parameter), kMaxHeaderLine);
        // Cuts off the tab, "Name=" and the opening quote, seven characters, and the closing quote
        // at the end.
        EXPECT_EQ(Unfolded(parameter.substr(7, parameter.size() - 8), options.charset), name);
        std::string file_name = "\t" + FileNameParameter("Filename", name, options);
        EXPECT_LE(LongestCrLfLine(file_name), kMaxHeaderLine);
        EXPECT_TRUE(file_name.starts_with(
            "\tFilename*0*=" + std::string(CharsetName(options.charset)) + "''nnn"));
        // A name that fits stays as it is.
        EXPECT_EQ(NameParameter("Name", std::string(990, 'n'), options),
                  "Name=\"" + std::string(990, 'n') + "\"");
    }
}

TEST(HeaderText, Mailboxes) {
    struct Case {
        std::string name;
        MessageOptions options;
        std::string value;
    };
    // A period needs no quotes here, while a comma, an angle bracket or a quote does, and quotes
    // and backslashes inside are escaped. Non-ASCII text takes precedence over quoting: "Zoë,
    // Smith" is encoded whole, comma included. A name equal to the address is left out.
    const Case cases[] = {
        {"John Smith", kLatin1, "John Smith <a@example.org>"},
        {"J. Smith", kLatin1, "J. Smith <a@example.org>"},
        {"", kLatin1, "<a@example.org>"},
        {"", kUtf8, "<a@example.org>"},
        {"a@example.org", kLatin1, "<a@example.org>"},  // the stand-in for none
        {"Smith, John", kLatin1, "\"Smith, John\" <a@example.org>"},
        {"Smith, John", kUtf8, "\"Smith, John\" <a@example.org>"},
        {"a \"b\" \\c", kLatin1, "\"a \\\"b\\\" \\\\c\" <a@example.org>"},
        {"x<y>;z@w", kLatin1, "\"x<y>;z@w\" <a@example.org>"},
        {"Zo\xC3\xAB", kLatin1, "=?iso-8859-1?B?Wm/r?= <a@example.org>"},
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
    // Control characters, CR LF among them, are dropped so that a file name can't start a line of
    // its own in the header. With a non-ASCII name the two parameters part ways: Name carries an
    // encoded-word in quotes, Filename the percent form with the charset in front.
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
        {"caf\xC3\xA9.txt", kLatin1, "caf\xC3\xA9.txt", "Name=\"=?iso-8859-1?B?Y2Fm6S50eHQ=?=\"",
         "Filename*=iso-8859-1''caf%E9.txt"},
        {"caf\xE9.txt", kLatin1, "caf\xC3\xA9.txt", "Name=\"=?iso-8859-1?B?Y2Fm6S50eHQ=?=\"",
         "Filename*=iso-8859-1''caf%E9.txt"},  // a name that is not UTF-8 is the code page's
        {"caf\xE9.txt", kUtf8, "caf\xC3\xA9.txt", "Name=\"=?utf-8?B?Y2Fmw6kudHh0?=\"",
         "Filename*=utf-8''caf%C3%A9.txt"},
        {"caf\xC3\xA9 1.txt", kUtf8, "caf\xC3\xA9 1.txt", "Name=\"=?utf-8?B?Y2Fmw6kgMS50eHQ=?=\"",
         "Filename*=utf-8''caf%C3%A9%201.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parameters are built from the cleaned name, the order in which the functions are
        // meant to be joined: cleaning first, writing after.
        std::string safe = SafeFileName(c.name);
        EXPECT_EQ(safe, c.safe);
        EXPECT_EQ(NameParameter("Name", safe, c.options), c.name_parameter);
        EXPECT_EQ(FileNameParameter("Filename", safe, c.options), c.file_name_parameter);
    }

    // A long name goes in numbered sections, each line within 78, escapes whole.
    std::string long_name;
    // Forty characters of three bytes each make 360 characters of percent escapes, far more than
    // one line takes.
    for (int i = 0; i < 40; ++i) long_name += "\xE4\xB8\xAD";
    std::string parameter = FileNameParameter("Filename", long_name + ".txt", kUtf8);
    std::vector<std::string> lines = Lines("\t" + parameter);
    ASSERT_GT(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("\tFilename*0*=utf-8''%E4%B8%AD"));
    // Only section 0 names the charset. The "%" right after the "=" shows that the second section
    // begins with a whole escape.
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
    // A domain is converted only for a server without SMTPUTF8, with capitals lowered on the way.
    // If the address can't be sent, it comes back unchanged together with the problem.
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
        // An empty text must go with None and with no other problem.
        EXPECT_EQ(AddressProblemText(envelope, c.address).empty(),
                  c.problem == AddressProblem::None);
    }
    EXPECT_EQ(AddressProblemText(ForEnvelope("zo\xC3\xAB@example.org", false, idna),
                                 "zo\xC3\xAB@example.org"),
              "The address <zo\xC3\xAB@example.org> has non-ASCII characters before the @, which "
              "only a server offering SMTPUTF8 accepts; this server does not offer it.");
    // Only the part before the @ counts; the second address has its non-ASCII character in the
    // domain.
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
    // The first two cases expect no question at all: the one domain is ASCII already, the other
    // may go as it is.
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
        // The table knows just this domain, so the one with an "x" in front is refused. The
        // made-up answer "table.example" shows that the result comes from the converter handed in.
        idna.table[domain] = "table.example";
        EnvelopeAddress envelope = ForEnvelope(c.address, c.smtp_utf8, idna);
        EXPECT_EQ(envelope.address, c.envelope);
        // Compares the whole list, so a needless or repeated question fails as well.
        EXPECT_EQ(idna.asked, c.asked);
        EXPECT_EQ(AddressProblemText(envelope, c.address), c.text);
    }
}

TEST(Charsets, NamesAndTheAutomaticChoice) {
    EXPECT_EQ(CharsetFromName("UTF-8"), Charset::Utf8);
    EXPECT_EQ(CharsetFromName("iso-8859-1"), Charset::Latin1);
    // Case is ignored but spelling is not: without its hyphen the name is unknown and gives no
    // charset.
    EXPECT_EQ(CharsetFromName("utf8"), std::nullopt);
    EXPECT_EQ(CharsetName(Charset::Utf8), "utf-8");
    struct Case {
        std::string text, address;
        Charset charset, from_code_page;  // the choice for UTF-8 input and for code page input
    };
    // Text that arrived in the code page keeps iso-8859-1 as long as the code page holds its
    // characters, the euro sign and the dash included. Typed as UTF-8, the same text gives UTF-8.
    // Invalid bytes and a non-ASCII address lead to UTF-8 either way.
    const Case cases[] = {
        {"plain? yes", "a@example.org", Charset::Latin1, Charset::Latin1},
        {"caf\xC3\xA9 5 \xE2\x82\xAC \xE2\x80\x94", "a@example.org", Charset::Utf8,
         Charset::Latin1},
        {"\xC5\x81\xC3\xB3"
         "d\xC5\xBA",
         "a@example.org", Charset::Utf8, Charset::Utf8},  // not in the code page
        {"\xF0\x9F\x98\x80", "a@example.org", Charset::Utf8, Charset::Utf8},
        {"bad \xFF byte", "a@example.org", Charset::Utf8, Charset::Utf8},
        {"plain", "zo\xC3\xAB@example.org", Charset::Utf8, Charset::Utf8},
    };
    for (const Case& c : cases) {
        // Just the second entry of each list varies, so a choice that looked at the first alone
        // would fail.
        EXPECT_EQ(AutomaticCharset({"subject", c.text}, {"me@example.org", c.address}), c.charset)
            << c.text << " " << c.address;
        EXPECT_EQ(AutomaticCharset({"subject", c.text}, {"me@example.org", c.address}, true),
                  c.from_code_page)
            << c.text << " " << c.address;
    }
}

}  // namespace
}  // namespace tarvex::content
