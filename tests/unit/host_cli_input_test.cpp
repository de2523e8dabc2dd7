/*
 * Tests the way from what a user gives (options, files, environment, commands) to the settings of
 * a send, and from a send's outcome to exit status, messages and log line. Many tests walk a table
 * of inputs and expected results. Scratch provides real files with chosen modes, Environment
 * stands in for the process environment, and AccountFixture joins the two so that LoadAccount
 * finds a home folder made for the test. The account tests take the steps one by one: parse the
 * text, find the file and check who may change it, hold credentials to their server, then fill in
 * what the command line left open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "host/account_file.h"
#include "host/cli_options.h"
#include "host/input_file.h"
#include "host/password_source.h"
#include "host/recipient_forms.h"
#include "host/send_failure.h"
#include "host/send_log.h"
#include "host/shown_text.h"

namespace tarvex::host {
namespace {

// A folder of its own per test, removed afterwards.
struct Scratch {
    // The process id keeps test programs running side by side apart, and the counter separates
    // several folders within one process.
    Scratch() {
        static int count = 0;
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("tarvex_input_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        std::filesystem::create_directories(folder);
    }
    ~Scratch() { std::filesystem::remove_all(folder); }
    // Replaces a file of the same name and creates missing parent folders, so a name may hold
    // slashes, as ".config/tarvex/config" does. The returned path is absolute if the test folder's
    // path is.
    std::string Write(const std::string& name, const std::string& content,
                      mode_t mode = 0600) const {
        std::filesystem::path path = folder / name;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary and closes at the end of this statement, so the content is
        // written out before the mode changes and a reader opens the file. The mode is then set
        // explicitly because the one a new file gets depends on the umask, and an existing file
        // keeps its old one.
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), mode);
        return path.string();
    }
    std::filesystem::path folder;
};

// The returned function holds its own copy of the map. The pointers it hands out stay valid as
// long as that copy lives, and later changes to the caller's map do not reach it. An unset name
// gives nullptr, which differs from a name set to an empty text.
EnvironmentLookup Environment(const std::map<std::string, std::string>& values) {
    return [values](const char* name) -> const char* {
        auto found = values.find(name);
        return found == values.end() ? nullptr : found->second.c_str();
    };
}

// ---- suggestions ----

TEST(Suggestion, NamesTheCloseCandidateOnly) {
    const std::vector<std::string> commands{"send", "test", "serve", "probe", "typelib"};
    // The near misses are two swapped letters (sned, tyeplib), a missing one (serv) and one too
    // many (probes). "serv" must lead to serve and not to send, which differs from it in two
    // letters. "xyz" and "mail" resemble no command closely enough, and then no suggestion is
    // better than a misleading one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"sned", "send"},    {"serv", "serve"},     {"tyeplib", "typelib"},
        {"probes", "probe"}, {"xyz", std::nullopt}, {"mail", std::nullopt},
    };
    for (const auto& [typed, meant] : cases) EXPECT_EQ(Suggestion(typed, commands), meant) << typed;
    // The start of a word counts as close even when much is missing: --verb is three letters short
    // of --verbose.
    EXPECT_EQ(Suggestion("--verb", {"--verbose", "--server"}), "--verbose");
}

// ---- recipients ----

struct RecipientRow {
    std::vector<std::string> values;
    std::string addresses;
    std::optional<std::string> names;
};

TEST(SplitRecipients, HeaderFormsBecomeTheComponentsLists) {
    const std::vector<RecipientRow> rows = {
        // The component's own form goes on untouched.
        {{"a@x.org*b@y.org"}, "a@x.org*b@y.org", std::nullopt},
        {{" a@x.org "}, " a@x.org ", std::nullopt},
        {{"a@x.org", "b@y.org"}, "a@x.org*b@y.org", std::nullopt},
        {{"Bob <b@example.org>"}, "b@example.org", "Bob"},
        // Names go unquoted: the component quotes a name with specials itself.
        {{"\"Smith, John\" <j@example.org>"}, "j@example.org", "Smith, John"},
        {{"a@x.org, Bob <b@example.org>"}, "a@x.org*b@example.org", "-*Bob"},
        {{"\"Q \\\"Z\\\"\" <q@x.org>", "c@z.org"}, "q@x.org*c@z.org", "Q \"Z\"*-"},
        {{"<only@x.org>,"}, "only@x.org", std::nullopt},
    };
    for (const RecipientRow& row : rows) {
        auto split = SplitRecipients(row.values);
        // The streamed text is evaluated only when the assertion fails, so the get of the string
        // does not throw for a value that was split properly.
        ASSERT_TRUE(std::holds_alternative<RecipientLists>(split))
            << row.values[0] << ": " << std::get<std::string>(split);
        const RecipientLists& lists = std::get<RecipientLists>(split);
        EXPECT_EQ(lists.addresses, row.addresses) << row.values[0];
        EXPECT_EQ(lists.names, row.names) << row.values[0];
    }
}

TEST(SplitRecipients, RefusesWhatHoldsNoAddress) {
    // In turn: a `<` without its `>`, a quote left open, an entry that is a name without an
    // address, text after the closing `>`, and a name containing `*`, which would be read as two
    // entries of the names list.
    for (const char* value : {"Bob <b@example.org", "\"Bob <b@example.org>", "Bob, <x@y>",
                              "Bob <b@x.org> tail", "\"A*B\" <a@b.org>"}) {
        auto split = SplitRecipients({value});
        ASSERT_TRUE(std::holds_alternative<std::string>(split)) << value;
        // The reason opens with the option's name, so it can be shown to the user as it stands.
        EXPECT_TRUE(std::get<std::string>(split).starts_with("--to ")) << value;
    }
}

struct MailboxRow {
    // One address, whether non-ASCII characters are allowed in it, and the expected verdict. Just
    // a part of the reason is compared, which leaves the rest of the wording free to change.
    std::string address;
    bool utf8;
    std::string problem;  // a part of the reason; "" when the address is a mailbox
};

TEST(MailboxProblem, TakesRfc5321MailboxesAndSaysWhatIsWrongWithOthers) {
    // The lengths sit just past their limits: 65 octets before the @ where 64 are allowed, and a
    // label of 64 where 63 are allowed. The accepted row with 64 letters before the @ shows that
    // the limit itself still passes.
    const std::string long_local(65, 'a');
    const std::string long_label(64, 'b');
    const std::string label63(63, 'd');
    // Four labels of 63, three dots between them and ".org" make 259 octets, over the 255 for a
    // domain although no label is too long by itself.
    const std::string long_domain =
        label63 + "." + label63 + "." + label63 + "." + label63 + ".org";
    // Some rows break more than one rule and so fix which reason is told: two addresses in one
    // value also hold a second @, but the space is what the user should hear about. The row over
    // 254 keeps to the other limits: 64 octets, the @ and a domain of 195 make 260. Malformed byte
    // sequences are refused even with UTF-8 allowed, while well-formed ones are refused just when
    // it is not.
    const std::vector<MailboxRow> rows = {
        {"a@example.org", false, ""},
        {"first.last+tag@sub.example-1.org", false, ""},
        {"!#$%&'*+-/=?^_`{|}~@x.org", false, ""},
        {"postmaster@localhost", false, ""},
        {"\"John Smith\"@example.org", false, ""},
        {"\"a@b\\\\\\\"c\"@example.org", false, ""},
        {"user@[192.0.2.1]", false, ""},
        {"user@[IPv6:2001:db8::1]", false, ""},
        {"user@[x-tag:anything]", false, ""},
        {std::string(64, 'a') + "@x.org", false, ""},
        {"zo\u00eb@b\u00fccher.example", true, ""},
        {"\"zo\u00eb x\"@example.org", true, ""},
        {"\u7528\u6237@\u4f8b\u5b50.\u4e2d\u56fd", true, ""},
        // Several addresses in one value, the likely mistake.
        {"a@example.org b@example.org", false, "a space cannot be part of an address"},
        {"Me <me@example.org>", false, "< and > cannot be part of an address"},
        {"", false, "empty"},
        {"me", false, "no @"},
        {"me@", false, "nothing follows the @"},
        {"@example.org", false, "nothing stands before the @"},
        {".a@x.org", false, "begins or ends with a dot"},
        {"a.@x.org", false, "begins or ends with a dot"},
        {"a..b@x.org", false, "two dots"},
        {"a(b)@x.org", false, "`(` cannot stand before the @"},
        {"a\tb@x.org", false, "control character 0x09"},
        {"\"open@x.org", false, "no closing \""},
        {"\"q\"x@x.org", false, "other than the @ follows the quoted part"},
        {"\"a\x01\"@x.org", false, "control character 0x01"},
        {long_local + "@x.org", false, "65 octets long, over the 64"},
        {"a@b@x.org", false, "second @"},
        {"a@x..org", false, "empty label"},
        {"a@x.org.", false, "empty label"},
        {"a@-x.org", false, "begins or ends with -"},
        {"a@x_y.org", false, "`_` cannot be part of a domain"},
        {"a@" + long_label + ".org", false, "64 octets long, over the 63"},
        {"a@" + long_domain, false, "over the 255 allowed"},
        {std::string(64, 'a') + "@" + label63 + "." + label63 + "." + label63 + ".org", false,
         "over the 254 a mail path allows"},
        {"a@[192.0.2.256]", false, "not an IPv4 address"},
        {"a@[1.2.3]", false, "not an IPv4 address"},
        {"a@[IPv6:2001:db8::g]", false, "not an IPv6 address"},
        {"a@[192.0.2.1", false, "no closing ]"},
        {"zo\u00eb@example.org", false, "need UTF-8 mode"},
        {"a@b\u00fccher.example", false, "need UTF-8 mode"},
        {"a\xff@x.org", true, "not UTF-8"},
        {"a@x\xc3(.org", true, "not UTF-8"},
        {"a@\xed\xa0\x80.org", true, "not UTF-8"},  // a surrogate
        {"a@\xc0\xaf.org", true, "not UTF-8"},      // an overlong "/"
    };
    for (const MailboxRow& row : rows) {
        std::optional<std::string> problem = MailboxProblem(row.address, row.utf8);
        // An empty expectation means that the address must be accepted; searching for an empty
        // part would succeed in whatever reason came back, so this case needs its own branch.
        if (row.problem.empty()) {
            EXPECT_EQ(problem, std::nullopt) << row.address;
        } else {
            ASSERT_TRUE(problem.has_value()) << row.address;
            EXPECT_NE(problem->find(row.problem), std::string::npos)
                << row.address << ": " << *problem;
        }
    }
}

// ---- texts from the server ----

TEST(Escaped, ShowsControlCharactersButKeepsLineEnds) {
    // A carriage return stays just where a line feed follows it; elsewhere it could move the
    // cursor back and overwrite text already shown. The bytes C2 9B are valid UTF-8 for a control
    // character and are escaped one by one, while C2 A0 from the same range of lead bytes is a
    // printable space and stays. The text with a NUL is built with its length, since a plain
    // literal would end at the NUL.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"250 ok\r\n", "250 ok\r\n"},
        {"a\tb\nc", "a\tb\nc"},
        {"\x1b[31mred\x07", "\\x1b[31mred\\x07"},
        {"over\rwrite", "over\\x0dwrite"},
        {"end\r", "end\\x0d"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},  // é and a no-break space stay
        {"csi\xc2\x9b", "csi\\xc2\\x9b"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(Escaped(text), shown) << shown;
}

// ---- what a failure tells ----

struct DiagnosisRow {
    // Becomes part of the test's name, so it must be unique among the rows and consist of letters
    // and digits.
    const char* name;
    outcome::SendOutcome outcome;
    std::string error;  // the outcome's text, as OnFinish reports it
    // The server's last reply as received, line ends included. It is kept apart from the outcome,
    // whose text may hold just the code.
    std::string last_reply;
    int status;
    std::string headline;  // the command line's first line, in its own terms
    std::vector<std::string> causes;
};

// GoogleTest finds this by its parameter type and prints the short name for a row, instead of a
// dump of the object's bytes.
void PrintTo(const DiagnosisRow& row, std::ostream* os) {
    *os << row.name;
}

class DiagnoseTest : public ::testing::TestWithParam<DiagnosisRow> {};

using outcome::Kind;
using outcome::SendOutcome;
using outcome::Stage;

// Works on its own copy, so it can wrap a freshly made outcome inside a table row. The stage
// matters because the same code means different things along the dialogue: 554 with no stage set
// here is a refused connection with status 69, and 554 at Stage::Data is a refused message with
// status 65.
SendOutcome At(SendOutcome outcome, Stage stage) {
    outcome.stage = stage;
    return outcome;
}

// Adds the facts of an attempted logon. With a login present, the headline names it and the option
// it came from; the row without one says just that the sign-in was refused.
SendOutcome SignedInAs(SendOutcome outcome, std::string login) {
    outcome.facts.auth_mechanism = "PLAIN";
    outcome.facts.login = std::move(login);
    return outcome;
}

TEST_P(DiagnoseTest, GivesTheStatusTheFirstLineAndTheCause) {
    const DiagnosisRow& row = GetParam();
    // Checks the component's own text first, so a row documents both wordings of one failure: the
    // one reported by the component and the one of the command line.
    EXPECT_EQ(outcome::Text(row.outcome), row.error);
    // The same server, address, port, sender and recipient serve for the whole table, which is why
    // they recur in the expected headlines. Whether a headline mentions the sender, the recipient
    // or the login source depends on the outcome and its stage.
    FailedSend failed{row.outcome, row.last_reply, "mail.test", "127.0.0.9", 2599};
    failed.login_source = "--user";
    failed.sender = "me@example.org";
    failed.recipient = "you@example.org";
    // A proxy variable is set for the whole table, but just the row whose outcome is ViaProxy may
    // name it as a cause. The other rows show that it is not blamed for unrelated failures.
    Diagnosis diagnosis = Diagnose(failed, Environment({{"ALL_PROXY", "socks5://h:1"}}));
    EXPECT_EQ(diagnosis.status, row.status);
    EXPECT_EQ(diagnosis.headline, row.headline);
    EXPECT_EQ(diagnosis.causes, row.causes);
}

// Expected by both rows with a logon refused by 535, whether or not the login that was tried is
// known.
const std::string kCheckLogin =
    "check the login name (--user) and the password (--password-env, --password-file, or the "
    "account's password-file or password-command)";
const std::string kTrust =
    "trust its authority with --trust-file FILE, or accept it unchecked with --no-verify";

// The status separates failures by what can be done about them: at the recipient stage 550 gives
// 67 and 450 gives 75, while 421 gives 69 because the server is closing the connection. When the
// outcome holds just a code, the lines of the last reply become causes, one for each line; the
// refused logon already carries its reply and gets advice instead. The error numbers in the texts
// are Linux's values for the errno names used beside them, such as 111 for ECONNREFUSED.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnoseTest,
    ::testing::Values(
        DiagnosisRow{"Refused",
                     SendOutcome::System(Kind::ConnectFailed, ECONNREFUSED),
                     "Winsock error - Failed to connect to server. Error number: 111",
                     "",
                     69,
                     "could not connect to mail.test (127.0.0.9) port 2599: connection refused",
                     {"nothing listens there: check --server and --port (25, 587 for submission, "
                      "465 for TLS from the first byte)"}},
        DiagnosisRow{"ConnectTimedOut",
                     SendOutcome::System(Kind::ConnectFailed, ETIMEDOUT),
                     "Winsock error - Failed to connect to server. Error number: 110",
                     "",
                     75,
                     "could not connect to mail.test (127.0.0.9) port 2599: connection timed out",
                     {}},
        DiagnosisRow{"Reset",
                     At(SendOutcome::System(Kind::ReceiveFailed, ECONNRESET), Stage::Sender),
                     "Winsock error - Failed to receive. Error number: 104",
                     "",
                     75,
                     "the connection to mail.test (127.0.0.9) port 2599 failed: connection reset "
                     "by peer",
                     {}},
        DiagnosisRow{"UnknownHost",
                     SendOutcome::Of(Kind::Unresolved),
                     "Failed to resolve server IP address.",
                     "",
                     68,
                     "--server mail.test: no address is known for this name",
                     {}},
        DiagnosisRow{"LogonNeededAtMailFrom",
                     At(SendOutcome::RefusedWithCode(530), Stage::Sender),
                     "530",
                     "530 5.7.0 Authentication required\r\n",
                     77,
                     "mail.test (127.0.0.9) port 2599 wants a sign-in before it takes the message",
                     {"the server replied: 530 5.7.0 Authentication required"}},
        DiagnosisRow{
            "LogonRefused",
            At(SendOutcome::RefusedWithReply(535,
                                             "535 5.7.8 Authentication credentials invalid\r\n"),
               Stage::Logon),
            "535 5.7.8 Authentication credentials invalid\r\n",
            "535 5.7.8 Authentication credentials invalid\r\n",
            77,
            "mail.test (127.0.0.9) port 2599 refused the sign-in",
            {kCheckLogin}},
        DiagnosisRow{
            "LogonRefusedAsTheNameTried",
            SignedInAs(At(SendOutcome::RefusedWithReply(535, "535 5.7.8 no\r\n"), Stage::Logon),
                       "me"),
            "535 5.7.8 no\r\n",
            "535 5.7.8 no\r\n",
            77,
            "mail.test (127.0.0.9) port 2599 refused the sign-in as `me` (--user)",
            {kCheckLogin}},
        DiagnosisRow{
            "RecipientRefused",
            At(SendOutcome::RefusedWithCode(550), Stage::Recipient),
            "550",
            "550-5.1.1 No such user\r\n550 5.1.1 here\r\n",
            67,
            "mail.test (127.0.0.9) port 2599 refused the recipient `you@example.org` (--to)",
            {"the server replied: 550-5.1.1 No such user", "the server replied: 550 5.1.1 here"}},
        DiagnosisRow{
            "RecipientLater",
            At(SendOutcome::RefusedWithCode(450), Stage::Recipient),
            "450",
            "",
            75,
            "mail.test (127.0.0.9) port 2599 refused the recipient `you@example.org` (--to)",
            {}},
        DiagnosisRow{"ClosingDown",
                     At(SendOutcome::RefusedWithCode(421), Stage::Recipient),
                     "421",
                     "",
                     69,
                     "mail.test (127.0.0.9) port 2599 is closing the connection (421): try again "
                     "later",
                     {}},
        DiagnosisRow{"SenderRefused",
                     At(SendOutcome::RefusedWithCode(553), Stage::Sender),
                     "553",
                     "",
                     69,
                     "mail.test (127.0.0.9) port 2599 refused the sender `me@example.org` (--from)",
                     {}},
        DiagnosisRow{"DataRefused",
                     At(SendOutcome::RefusedWithCode(554), Stage::Data),
                     "554",
                     "",
                     65,
                     "mail.test (127.0.0.9) port 2599 refused to take the message (DATA)",
                     {}},
        DiagnosisRow{
            "MessageRefused",
            At(SendOutcome::RefusedWithReply(552, "552 5.3.4 Message too big\r\n"), Stage::Message),
            "552 5.3.4 Message too big\r\n",
            "",
            65,
            "mail.test (127.0.0.9) port 2599 refused the message after it was sent",
            {}},
        DiagnosisRow{"MessageTooLarge",
                     At(SendOutcome::TooLarge(20480325, 10240000), Stage::Hello),
                     "The message is 20480325 bytes; the server takes at most 10240000.",
                     "",
                     65,
                     "not sent: the message is larger than mail.test (127.0.0.9) port 2599 takes",
                     {}},
        DiagnosisRow{"GreetingRefused",
                     SendOutcome::RefusedWithCode(554),
                     "554",
                     "",
                     69,
                     "mail.test (127.0.0.9) port 2599 refused the connection",
                     {}},
        DiagnosisRow{"PasswordRequired",
                     At(SendOutcome::Of(Kind::PasswordRequired), Stage::Hello),
                     "Password required.",
                     "",
                     77,
                     "mail.test (127.0.0.9) port 2599 asks for a sign-in, and no password was "
                     "given",
                     {"the server asks for a logon: give --user NAME with --password-env VAR or "
                      "--password-file FILE (or an account's password-file or password-command); "
                      "on a terminal, --user alone asks for the password"}},
        DiagnosisRow{
            "SaslFailed",
            At(SendOutcome::Sasl("SCRAM-SHA-256", "the server's signature is wrong"), Stage::Logon),
            "The sign-in could not go on: SCRAM-SHA-256: the server's signature is "
            "wrong.",
            "",
            77,
            "the sign-in to mail.test (127.0.0.9) port 2599 could not go on",
            {}},
        DiagnosisRow{"NoMechanismOffered",
                     At(SendOutcome::Of(Kind::NoMechanismOffered), Stage::Hello),
                     "The server offers none of the sign-in mechanisms AuthMethods names.",
                     "",
                     77,
                     "mail.test (127.0.0.9) port 2599 offers none of the sign-in mechanisms "
                     "--auth names",
                     {"--auth auto uses whichever of SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN and "
                      "CRAM-MD5 the server offers; tarvex send --verbose shows its AUTH line"}},
        DiagnosisRow{"Offline",
                     SendOutcome::Of(Kind::Offline),
                     "No Internet connection available. You must be online to send email.",
                     "",
                     69,
                     "not sent: this machine is offline",
                     {"no network interface other than loopback is up (tarvex probe shows it)"}},
        DiagnosisRow{"Proxy",
                     SendOutcome::Of(Kind::ViaProxy),
                     "Internet connection is via proxy server. Unable to send email via proxy.",
                     "",
                     69,
                     "not sent: a proxy is set, and tarvex sends only directly",
                     {"the environment variable ALL_PROXY is set, and the component does not send "
                      "through a proxy; unset it to send directly, or name the server in "
                      "no_proxy"}},
        DiagnosisRow{"NoSender",
                     SendOutcome::Of(Kind::NoSender),
                     "From email address missing.",
                     "",
                     64,
                     "--from is needed",
                     {}},
        DiagnosisRow{"Closed",
                     At(SendOutcome::Of(Kind::ClosedByServer), Stage::Recipient),
                     "Connection closed by server.",
                     "",
                     75,
                     "mail.test (127.0.0.9) port 2599 closed the connection after RCPT TO",
                     {}},
        DiagnosisRow{"ReplyTimedOut",
                     At(SendOutcome::TimedOutWaiting(outcome::Wait::MailFrom, 300), Stage::Sender),
                     "No reply to MAIL FROM within 300 seconds.",
                     "",
                     75,
                     "no reply to MAIL FROM from mail.test (127.0.0.9) port 2599 within 300 "
                     "seconds",
                     {}},
        DiagnosisRow{"ConnectUnanswered",
                     SendOutcome::TimedOutWaiting(outcome::Wait::Connect, 3),
                     "No connection to the server within 3 seconds.",
                     "",
                     75,
                     "could not connect to mail.test (127.0.0.9) port 2599: no answer within 3 "
                     "seconds",
                     {}},
        DiagnosisRow{"GreetingUnanswered",
                     SendOutcome::TimedOutWaiting(outcome::Wait::Greeting, 300),
                     "No greeting from the server within 300 seconds.",
                     "",
                     75,
                     "no greeting from mail.test (127.0.0.9) port 2599 within 300 seconds",
                     {"the port may expect TLS from the first byte: try --tls implicit (port 465 "
                      "usually does)"}},
        DiagnosisRow{
            "NoDataTaken",
            At(SendOutcome::TimedOutWaiting(outcome::Wait::Acceptance, 180), Stage::Message),
            "The server took no data for 180 seconds.",
            "",
            75,
            "mail.test (127.0.0.9) port 2599 took no data for 180 seconds",
            {}},
        DiagnosisRow{
            "Unverified",
            SendOutcome::UnverifiedServer(false, {false, "self-signed certificate"}, "mail.test"),
            "The server's certificate could not be verified (self-signed certificate). "
            "Set VerifyServer to False to accept it, or add its issuer to TrustFile.",
            "",
            78,
            "the certificate of mail.test (127.0.0.9) port 2599 could not be verified "
            "(self-signed certificate)",
            {kTrust}},
        DiagnosisRow{
            "UnverifiedName",
            SendOutcome::UnverifiedServer(true, {false, "hostname mismatch", true}, "mail.test"),
            "The server's certificate could not be verified (hostname mismatch: it is not for "
            "mail.test), so the sign-in was not sent. Set Server to a name the certificate "
            "carries, or set VerifyServer to False to accept it.",
            "",
            78,
            "the certificate of mail.test (127.0.0.9) port 2599 could not be verified, so the "
            "password or token was not sent: it is not for mail.test",
            {"give --server a name the certificate carries, or accept it unchecked with "
             "--no-verify"}},
        DiagnosisRow{"PlainTextAnswer",
                     SendOutcome::Tls({platform::TlsFailureKind::PlainText, "220 mail.test", ""}),
                     "The server answered in plain text ('220 mail.test'): it does not expect TLS "
                     "from the first byte. Use Security 1 or 2, or port 465 for TLS.",
                     "",
                     78,
                     "mail.test (127.0.0.9) port 2599 answered a TLS handshake in plain text: it "
                     "does not expect TLS from the first byte",
                     {"this port expects STARTTLS or no TLS: use --tls auto or --tls starttls, or "
                      "port 465 for TLS from the first byte"}},
        DiagnosisRow{"TlsRecordForAGreeting",
                     SendOutcome::Of(Kind::TlsForGreeting),
                     "The server began with TLS where its greeting should be: it expects TLS "
                     "from the first byte. Use Security 3, or Security 1 with port 465.",
                     "",
                     78,
                     "mail.test (127.0.0.9) port 2599 expects TLS from the first byte: use --tls "
                     "implicit (port 465 usually does)",
                     {}},
        DiagnosisRow{"PlainSignIn",
                     At(SendOutcome::Of(Kind::PlainSignIn), Stage::Hello),
                     "The connection to the server is not encrypted, so the password or token "
                     "was not sent.",
                     "",
                     77,
                     "the password or token was not sent: the connection to mail.test "
                     "(127.0.0.9) port 2599 is not encrypted",
                     {"use --tls starttls, or port 465 for TLS from the first byte; "
                      "--allow-plain-auth sends it in the clear to a server you trust"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The status comes from the outcome's kind and values: a reworded text cannot change it,
// however much it resembles another kind's. Every kind here carries the text of a kind that
// exits otherwise, and its own status still holds.
TEST(Diagnose, ReadsNoWordsOfTheText) {
    struct Case {
        SendOutcome outcome;
        int status;
    };
    // Each borrowed text would lead to another status if it were read: the first sounds like a
    // time-out (75) but is a malformed reply with 69, the second like a missing password (77) but
    // is a refused message with 65, and the third like a closed connection (75) but stays at 69.
    const Case cases[] = {
        {SendOutcome::Malformed(outcome::ReplyFault::NoCode, "No reply to EHLO within 5 seconds"),
         69},
        {At(SendOutcome::RefusedWithReply(250, "Password required."), Stage::Message), 65},
        {SendOutcome::Unsendable("Connection closed by server."), 69},
    };
    for (const Case& c : cases) {
        FailedSend failed{c.outcome, {}, "mail.test", {}, 25};
        EXPECT_EQ(Diagnose(failed, Environment({})).status, c.status) << outcome::Text(c.outcome);
    }
}

// ---- the log line ----

TEST(LogLine, QuotesWhatWouldBreakOrMisleadAndHoldsEveryField) {
    SendRecord sent;
    // Seconds since 1970, written in UTC whatever the time zone of the machine; this value is
    // 23:55:07 on 2 January 2027.
    sent.time = LogTime(1798934107);
    sent.account = "work";
    sent.server = "mail.test";
    sent.port = 587;
    sent.tls_protocol = "TLSv1.3";
    sent.tls_verified = true;
    sent.auth = "PLAIN";
    sent.from = "me@example.org";
    // The addresses are joined with commas into one field. The second one holds quotes and a
    // space, so the whole field is put in quotes and its inner quotes get a backslash; otherwise
    // the space would look like the start of the next field.
    sent.recipients = {"a@example.org", "\"b c\"@example.org"};
    sent.size = 1834;
    sent.sent = true;
    // The final line end is dropped and the inner one is written out as \r\n in visible
    // characters, so a reply of several lines still takes one line of the log.
    sent.reply = "250-2.0.0 Ok\r\n250 queued as 7DE\r\n";
    EXPECT_EQ(LogLine(sent),
              "2027-01-02T23:55:07Z account=work server=mail.test port=587 tls=TLSv1.3 "
              "verified=yes auth=PLAIN from=me@example.org "
              "recipients=\"a@example.org,\\\"b c\\\"@example.org\" size=1834 "
              "reply=\"250-2.0.0 Ok\\r\\n250 queued as 7DE\" exit=0");

    // Fields left unset still appear, so that a line can be searched the same way for sent and
    // failed messages: `-` for account and size, off for tls, none for auth, and port 25.
    // `verified` is left out, since without TLS there was nothing to verify.
    SendRecord failed;
    failed.time = LogTime(0);
    failed.server = "relay.test";
    failed.from = "me@example.org";
    failed.recipients = {"you@example.org"};
    failed.failure = "timed_out";
    failed.error = "no greeting from relay.test port 25 within 2 seconds\x1b[2J";
    failed.status = 75;
    EXPECT_EQ(LogLine(failed),
              "1970-01-01T00:00:00Z account=- server=relay.test port=25 tls=off auth=none "
              "from=me@example.org recipients=you@example.org size=- failure=timed_out "
              "error=\"no greeting from relay.test port 25 within 2 seconds\\u001b[2J\" exit=75");
}

TEST(SyslogFacility, TakesTheWordsOfTheOptionAndNoOther) {
    // "on" is another word for the mail facility. "off" is accepted as well and yields a value of
    // its own, kNoSyslog, so it can be told from a word that is not known, which yields nothing.
    // The words are matched with their exact case: "Mail" is refused.
    EXPECT_EQ(SyslogFacility("on"), SyslogFacility("mail"));
    EXPECT_EQ(SyslogFacility("off"), kNoSyslog);
    EXPECT_TRUE(SyslogFacility("local7"));
    for (const char* word : {"", "kern", "Mail", "local8", "yes"}) {
        EXPECT_FALSE(SyslogFacility(word)) << word;
    }
}

// ---- bounded input ----

TEST(ReadInput, RefusesFoldersAndDevicesButReadsPipes) {
    Scratch scratch;
    // The three readers must agree on what they refuse. /dev/zero has no end, so a reader that
    // waited for one would not come back; the kind of the path has to be settled before its
    // content is read.
    for (const std::string& path : {scratch.folder.string(), std::string("/dev/zero")}) {
        InputFile file = ReadInput(path);
        EXPECT_FALSE(file.content) << path;
        EXPECT_TRUE(file.error.starts_with(path + ": is a ")) << file.error;
        EXPECT_FALSE(ReadFirstLineOf(path).content) << path;
        EXPECT_TRUE(UnreadableFile(path)) << path;
    }
    std::string fifo = (scratch.folder / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a named pipe for writing blocks until someone opens it for reading, so the writer
    // needs its own thread. It refers to the local variable `fifo` and has to be joined before
    // that goes out of scope.
    std::thread writer([&fifo] { std::ofstream(fifo) << "through a pipe\n"; });
    InputFile piped = ReadInput(fifo);
    writer.join();
    EXPECT_EQ(piped.content, "through a pipe\n");
    // As a file to attach, a pipe is refused without being opened: with no writer an open
    // would wait for ever, and its bytes are no file's content.
    EXPECT_EQ(UnreadableFile(fifo), fifo + ": is a named pipe, not a file");
}

TEST(MessageText, UTF8AsItIsOtherBytesAsTheCodePageNoNul) {
    struct Case {
        // The raw bytes, the UTF-8 text expected from them (none if refused), whether they were
        // read as the code page, and the start of the error.
        std::string bytes;
        std::optional<std::string> text;
        bool code_page;
        std::string error;
    };
    using namespace std::string_literals;
    // Bytes that are valid UTF-8 pass unchanged; if they are not, the whole text is taken as
    // Windows-1252 and converted. There E9 is é and becomes C3 A9, and 80 is the euro sign and
    // becomes E2 82 AC. The two literals with the suffix `s` keep their NUL bytes, where a plain
    // literal would be cut short. Offsets in the error count from 0.
    const Case cases[] = {
        {"plain", "plain", false, ""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", false, ""},
        {"caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC", true, ""},  // Windows-1252
        {"\xC0\xAF", "\xC3\x80\xC2\xAF", true, ""},              // an overlong form is no UTF-8
        {"ab\0c"s, std::nullopt, false, "body: holds a NUL byte at offset 2, which"},
        {"\0"s, std::nullopt, false, "body: holds a NUL byte at offset 0, which"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        InputFile text = MessageText(InputFile{c.bytes, {}}, "body");
        EXPECT_EQ(text.content, c.text);
        EXPECT_EQ(text.code_page, c.code_page);
        EXPECT_TRUE(text.error.starts_with(c.error)) << text.error;
        // The status is meaningful just together with an error: a text that was accepted still
        // carries kExitNoInput, the value a read leaves there, and a NUL byte changes it to
        // kExitDataError.
        EXPECT_EQ(text.status, c.text ? kExitNoInput : kExitDataError);
    }
    // What could not be read stays as it was.
    InputFile missing = MessageText(InputFile{std::nullopt, "x: gone"}, "body");
    EXPECT_EQ(missing.error, "x: gone");
    EXPECT_EQ(missing.status, kExitNoInput);
}

TEST(ReadFirstLineOf, StopsAtTheLineEndAndAt64KiB) {
    Scratch scratch;
    // A line end of CR and LF is removed as a whole; a CR left behind would become part of a
    // password. A file without a line end gives its entire content.
    EXPECT_EQ(ReadFirstLineOf(scratch.Write("a", "secret\r\nrest\n")).content, "secret");
    EXPECT_EQ(ReadFirstLineOf(scratch.Write("b", "no line end")).content, "no line end");
    // The line end does not count towards the limit: exactly kFirstLineLimit characters and a
    // newline are accepted, one character more is refused. The result is then an error and not a
    // shortened line, since a truncated secret would merely look wrong to the server.
    std::string at_limit(kFirstLineLimit, 'x');
    EXPECT_EQ(ReadFirstLineOf(scratch.Write("c", at_limit + "\n")).content, at_limit);
    InputFile longer = ReadFirstLineOf(scratch.Write("d", at_limit + "y\n"));
    EXPECT_FALSE(longer.content);
    EXPECT_NE(longer.error.find("longer than 64 KiB"), std::string::npos);
}

TEST(PasswordFromCommand, TakesTheFirstLineOfASucceedingCommand) {
    EXPECT_EQ(PasswordFromCommand("printf 'pw one\\nsecond\\n'").password, "pw one");
    EXPECT_EQ(PasswordFromCommand("printf 'last'").password, "last");
    // A command that writes on and on is cut off after its first line.
    EXPECT_EQ(PasswordFromCommand("yes secret").password, "secret");
    // Three ways to fail: a bad status with no output, success with no output, and a line followed
    // by a bad status. In the last one the line is discarded, because a command that reports
    // failure has not vouched for what it wrote.
    for (const char* failing : {"exit 3", "true", "printf 'x\\n'; exit 1"}) {
        PasswordOutcome outcome = PasswordFromCommand(failing);
        EXPECT_FALSE(outcome.ok()) << failing;
        EXPECT_EQ(outcome.status, 78) << failing;
        // The error must contain the command, so the user can see which setting to mend.
        EXPECT_NE(outcome.error.find(failing), std::string::npos) << outcome.error;
    }
}

// A password command is bounded however it behaves: its first line is taken, a command that
// lingers or writes on is stopped, one that fails says why in its own words. Each case must
// come back; the short limit keeps the slow ones short.
TEST(PasswordFromCommand, TakesTheLineAndStopsTheCommandWhateverItDoes) {
    struct Case {
        // Names the row in a failure's trace; the behaviour being tested lies in the shell
        // command.
        const char* name;
        const char* command;
        std::optional<std::string> password;
        const char* error;  // a part of it, when there is no password
    };
    // The sleeps of 40 seconds stand far beyond the limit of 1 second, so a test that waits for
    // the command instead of stopping it shows up as slow. A line already written counts even if
    // the command lingers, but a failure reported in time outweighs it, as in "failing after its
    // line". From the command's error output just the first line is quoted: "no such key" and not
    // "second". The endless output without a line end is cut off by size.
    const Case cases[] = {
        {"lingering", "echo PW; exec sleep 40", "PW", nullptr},
        {"lingering with its error open", "echo PW; exec sleep 40 2>&1", "PW", nullptr},
        {"endless", "yes secret", "secret", nullptr},
        {"endless without a line end", "tr -d '\\n' < /dev/zero", std::nullopt,
         "wrote a first line longer than 64 KiB"},
        {"failing", "echo 'no such key' >&2; echo second >&2; exit 3", std::nullopt,
         "exited with status 3: \"no such key\""},
        {"failing after its line", "echo PW; echo 'locked' >&2; exit 1", std::nullopt,
         "exited with status 1: \"locked\""},
        {"empty", "echo; echo 'nothing stored' >&2", std::nullopt,
         "wrote no password: \"nothing stored\""},
        {"slow", "sleep 40; echo late", std::nullopt,
         "wrote no password within 1 second and was stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the limit in seconds; it returns in the message as "within 1
        // second".
        PasswordOutcome outcome = PasswordFromCommand(c.command, 1);
        EXPECT_EQ(outcome.password, c.password) << outcome.error;
        // Rows that yield a password have no error text to compare, so they are done here.
        if (c.error == nullptr) continue;
        EXPECT_EQ(outcome.status, 78);
        EXPECT_EQ(outcome.error, "password-command `" + std::string(c.command) + "` " + c.error);
    }
}

// A token command has the same bounds; its errors name it and the token.
TEST(SecretFromCommand, ATokenCommandIsBoundedAlike) {
    // The token comes back in the same `password` field; the kind changes the wording of the
    // errors and not the shape of the result.
    EXPECT_EQ(SecretFromCommand("echo tok; exec sleep 40", 1, SecretKind::Token).password, "tok");
    PasswordOutcome slow = SecretFromCommand("sleep 40", 1, SecretKind::Token);
    EXPECT_EQ(slow.status, 78);
    EXPECT_EQ(slow.error,
              "token-command `sleep 40` wrote no token within 1 second and was stopped");
    // The command wrote nothing to its error output, so the message ends without the colon and
    // quotation that a password command with such output gets above.
    EXPECT_EQ(SecretFromCommand("echo", 1, SecretKind::Token).error,
              "token-command `echo` wrote no token");
}

// ---- accounts ----

TEST(ParseAccountFile, ReadsSectionsAndNamesTheLineOfAnError) {
    // The text is parsed directly, without a file; "cfg" is just the name used in messages. The
    // sample mixes both comment signs, a header with a CR before its line end, blanks around a
    // value, and a quoted value whose own blanks must survive.
    auto parsed = ParseAccountFile(
        "# mail accounts\n"
        "[defaults]\n"
        "port = 587\n"
        "\n"
        "[account work]\r\n"
        "  server = mail.work.test  \n"
        "from-name = \" Me \"\n"
        "timeout = 30\n"
        "; a comment\n"
        "[account home]\n"
        "password-command = pass show mail\n"
        "auth = scram-sha-256\n"
        "[account token]\n"
        "token-command = oauth-helper --refresh\n",
        "cfg");
    // The result is a variant: index 0 holds the parsed file, index 1 the error text.
    ASSERT_EQ(parsed.index(), 0u) << std::get<1>(parsed);
    const AccountFile& file = std::get<0>(parsed);
    // The port stays a text after its range was checked, whereas the timeout becomes a number.
    EXPECT_EQ(file.defaults.port, "587");
    EXPECT_EQ(file.accounts.at("work").server, "mail.work.test");
    // Quotes keep the blanks at both ends of a value; the unquoted server above loses its own.
    EXPECT_EQ(file.accounts.at("work").from_name, " Me ");
    EXPECT_EQ(file.accounts.at("work").timeout, 30);
    EXPECT_EQ(file.accounts.at("home").password_command, "pass show mail");
    EXPECT_EQ(file.accounts.at("home").auth, "scram-sha-256");
    EXPECT_EQ(file.accounts.at("token").token_command, "oauth-helper --refresh");
    // One flag covers the file as a whole and not a single account. Here it is set by sections
    // that obtain their secret through a command.
    EXPECT_TRUE(file.holds_password_source);

    // Line numbers start at 1 and include empty lines, so the malformed third line is reported as
    // cfg:3 although one line before it is blank. Errors in a value quote it and say what would be
    // accepted. A key that is nearly right gets a suggestion, in the manner of a mistyped command.
    const std::vector<std::pair<std::string, std::string>> errors = {
        {"server = x\n", "cfg:1: server comes before any [defaults] or [account NAME]"},
        {"[defaults]\n\nserver x\n", "cfg:3: expected KEY = VALUE"},
        {"[account a]\nservr = x\n", "cfg:2: unknown key servr (did you mean server?)"},
        {"[account]\n", "cfg:1: [account] is no section: use [defaults] or [account NAME]"},
        {"[account a\n", "cfg:1: a section header ends with ]"},
        {"[account a]\n[account a]\n", "cfg:2: the account a is given twice"},
        {"[account a]\nport = 70000\n",
         "cfg:2: the port must be a number from 1 to 65535, not 70000"},
        {"[account a]\ntimeout = -1\n",
         "cfg:2: timeout must be a number of seconds above 0, not -1"},
        {"[account a]\nallow-plain-auth = yes\n",
         "cfg:2: allow-plain-auth must be on or off, not yes"},
        {"[account a]\nsyslog = kern\n",
         "cfg:2: syslog must be on, off or a facility (mail, user, daemon, local0 to local7), "
         "not kern"},
        {"[account a]\nauth = digest-md5\n",
         "cfg:2: auth must be one of auto, scram-sha-256, scram-sha-1, plain, login, cram-md5, "
         "xoauth2, oauthbearer, not digest-md5"},
    };
    for (const auto& [text, error] : errors) {
        auto refused = ParseAccountFile(text, "cfg");
        ASSERT_EQ(refused.index(), 1u) << text;
        EXPECT_EQ(std::get<1>(refused), error);
    }
}

struct AccountFixture : ::testing::Test {
    // Builds the lookup anew at each call, so a test can change `environment` or `options` and
    // load again.
    AccountOutcome Load() { return LoadAccount(options, Environment(environment)); }

    // Must stay the first member: HOME below is taken from its folder while the fixture is being
    // built.
    Scratch scratch;
    SendOptions options;
    // Pointing HOME at the scratch folder keeps the tests away from the configuration of the user
    // who runs them. XDG_CONFIG_HOME is absent until a test adds it.
    std::map<std::string, std::string> environment{{"HOME", scratch.folder.string()}};
};

TEST_F(AccountFixture, TheCommandLineOverridesTheAccountWhichOverridesTheDefaults) {
    // Three layers with overlapping keys: `from` stands in the defaults, in the account and on the
    // command line, where the last wins; `server` comes from the account alone; `port` and `user`
    // come from the defaults.
    scratch.Write(".config/tarvex/config",
                  "[defaults]\nport = 2525\nfrom = d@x.org\nuser = d\n"
                  "[account default]\nserver = mail.test\nfrom = a@x.org\n"
                  "password-file = ~/pw\nlogfile = ~/sent.log\nsyslog = local3\n");
    options.from = "cli@x.org";
    AccountOutcome loaded = Load();
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    ASSERT_TRUE(loaded.account);
    EXPECT_EQ(loaded.account->name, "default");
    // The settings already contain the defaults at this point, merged in by LoadAccount.
    // ApplyAccount fills what the options leave unset, so it has to run after the command line has
    // been read.
    ApplyAccount(loaded.account->settings, options);
    EXPECT_EQ(options.content.server, "mail.test");
    EXPECT_EQ(options.port, "2525");
    EXPECT_EQ(options.from, "cli@x.org");
    EXPECT_EQ(options.user, "d");
    // `~/` is replaced with HOME from the lookup that was passed in, so it leads into the scratch
    // folder.
    EXPECT_EQ(options.password_file, (scratch.folder / "pw").string());
    EXPECT_EQ(options.log_file, (scratch.folder / "sent.log").string());
    EXPECT_EQ(options.syslog, "local3");

    // A password source on the command line replaces the account's.
    SendOptions given;
    given.password_env = "MAIL_PASSWORD";
    // The password sources count as one choice: with password_env given, the account's
    // password_file must stay out, although the options had no password_file of their own. Two
    // sources at once would leave open which one to use.
    ApplyAccount(loaded.account->settings, given);
    EXPECT_FALSE(given.password_file);
}

TEST_F(AccountFixture, XdgConfigHomeAndConfigChooseTheFile) {
    // The file lies at tarvex/config below XDG_CONFIG_HOME, and at .config/tarvex/config below
    // HOME when that variable is not set.
    scratch.Write("xdg/tarvex/config", "[account default]\nserver = from.xdg\n");
    std::string other = scratch.Write("other", "[account mine]\nserver = from.other\n");
    environment["XDG_CONFIG_HOME"] = (scratch.folder / "xdg").string();
    EXPECT_EQ(Load().account->settings.server, "from.xdg");

    // XDG_CONFIG_HOME is still set, so this also shows that an explicit config file goes before
    // it.
    options.config = other;
    options.account = "mine";
    EXPECT_EQ(Load().account->settings.server, "from.other");
}

TEST_F(AccountFixture, NoFileIsNoAccountUnlessOneIsAskedFor) {
    // The absence of a file is normal for someone who uses no accounts: the outcome is ok and
    // merely holds no account. It becomes an error once the user names an account or a file.
    AccountOutcome none = Load();
    EXPECT_TRUE(none.ok());
    EXPECT_FALSE(none.account);

    options.account = "work";
    EXPECT_FALSE(Load().ok());
    // Cleared so that the next load fails because of the missing file and not because of the
    // account asked for before.
    options.account.reset();
    options.config = (scratch.folder / "missing").string();
    AccountOutcome missing = Load();
    EXPECT_NE(missing.error.find("missing: No such file"), std::string::npos) << missing.error;
}

TEST_F(AccountFixture, NoFolderWhereTheFileWouldBeIsNoAccountEither) {
    // A file named tarvex where the folder would be: nothing to read, as with no file at all.
    for (const char* base : {"xdg", ".config"}) {
        SCOPED_TRACE(base);
        // Looking up tarvex/config below an ordinary file fails with "not a directory" instead of
        // "no such file", and both have to count as no file.
        scratch.Write(std::string(base) + "/tarvex", "not a folder\n");
        if (std::string(base) == "xdg") {
            environment["XDG_CONFIG_HOME"] = (scratch.folder / "xdg").string();
        } else {
            // With the variable gone, the second round goes through HOME and .config.
            environment.erase("XDG_CONFIG_HOME");
        }
        AccountOutcome none = Load();
        EXPECT_TRUE(none.ok()) << none.error;
        EXPECT_FALSE(none.account);
    }
}

// Whoever may change the file decides what its password-command runs as the user: only the
// user's own file, or root's, that nobody else can write is read, and a link only to such a
// file. Cases that give a file to another owner need root.
TEST_F(AccountFixture, OnlyAFileNobodyElseCanChangeIsRead) {
    // The value serves as some uid that is neither root's nor, in an ordinary run, that of the
    // user running the tests.
    constexpr uid_t kNobody = 65534;
    const char* const kPlain = "[account default]\nserver = mail.test\n";
    const char* const kSecret = "[account default]\nserver = mail.test\npassword-command = x\n";
    struct Case {
        const char* name;
        const char* text;
        mode_t mode;
        std::optional<uid_t> owner;  // given to it with chown
        bool through_link;
        const char* refusal;  // nullptr: read
    };
    // Two rules with different reach. Write permission for group or others is refused whatever the
    // file holds, so kPlain with 0664 fails. Read permission matters just when a password source
    // is in it: kPlain with 0644 is read, kSecret with 0640 is not. For a link, the owner and mode
    // of the file it leads to decide.
    const Case cases[] = {
        {"own and private", kSecret, 0600, {}, false, nullptr},
        {"own, readable by others, no secret", kPlain, 0644, {}, false, nullptr},
        {"own, group may write", kPlain, 0664, {}, false, "can be changed by group or others"},
        {"own, others may write", kPlain, 0602, {}, false, "can be changed by group or others"},
        {"root's", kSecret, 0600, 0, false, nullptr},
        {"another user's", kSecret, 0600, kNobody, false, "belongs to another user (uid 65534)"},
        {"another user's, no secret", kPlain, 0644, kNobody, false, "belongs to another user"},
        {"a link to an own private file", kSecret, 0600, {}, true, nullptr},
        {"a link to another user's file", kSecret, 0600, kNobody, true, "belongs to another user"},
        {"a link to a file others may read", kSecret, 0640, {}, true, "open to group or others"},
        {"a link to a file others may write", kPlain, 0620, {}, true, "can be changed by group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Giving a file away takes root, so a run as another user passes over the rows that would
        // need it. The row with root as owner then counts in a run as root.
        if (c.owner && *c.owner != ::getuid() && ::getuid() != 0) continue;  // needs root
        std::string target = scratch.Write("target", c.text, c.mode);
        if (c.owner) {
            // A group of -1 tells chown to leave the group as it is.
            ASSERT_EQ(::chown(target.c_str(), *c.owner, static_cast<gid_t>(-1)), 0);
        }
        options.config = target;
        if (c.through_link) {
            std::filesystem::path link = scratch.folder / "link";
            // A link from an earlier row would make create_symlink fail, since it does not replace
            // an existing name.
            std::filesystem::remove(link);
            std::filesystem::create_symlink(target, link);
            options.config = link.string();
        }
        AccountOutcome loaded = Load();
        if (c.refusal == nullptr) {
            EXPECT_TRUE(loaded.ok()) << loaded.error;
            continue;
        }
        EXPECT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error.find(c.refusal), std::string::npos) << loaded.error;
        // The message opens with the path as the user gave it, which for a link is the link
        // itself; the file it leads to follows in brackets, since that is the one to be changed.
        EXPECT_TRUE(loaded.error.starts_with(*options.config)) << loaded.error;
        if (c.through_link) {
            EXPECT_NE(loaded.error.find("(a link to " + target + ")"), std::string::npos)
                << loaded.error;
        }
        // Writing over an existing file keeps its owner, so a file given to another user would
        // spoil the next row. Rows that were read skip this step, and their file still belongs to
        // the user running the test.
        std::filesystem::remove(target);
    }
}

// An account's credentials reach its own server alone: named elsewhere on the command line,
// they stay out of the send, or the mix is refused when the account was named too.
TEST(BindToServer, KeepsTheCredentialsToTheAccountsServer) {
    // What the account says, what was typed, and what must follow: an error, or whether the
    // credentials are still in the settings afterwards.
    struct Case {
        const char* name;
        std::optional<std::string> account_server, account_port;
        std::optional<std::string> server, port, account;  // as typed
        std::string error;
        bool credentials_kept;
    };
    const std::string kServer = "cannot use both --server and --account";
    // Server names are compared without regard to case and surrounding blanks, and "587.2" counts
    // as port 587. An account without a port stands for 25, so typing 25 agrees with it and typing
    // 587 does not. A setting the account lacks altogether, such as its server, cannot be
    // contradicted. With the account named, a mismatch is an error and the settings are left as
    // they were.
    const Case cases[] = {
        {"nothing named", "mail.test", "587", {}, {}, {}, "", true},
        {"the same server and port", "mail.test", "587", " MAIL.test", "587.2", {}, "", true},
        {"another server", "mail.test", "587", "other.test", {}, {}, "", false},
        {"another port", "mail.test", "587", {}, "2525", {}, "", false},
        {"a port, the account's default", "mail.test", {}, {}, "25", {}, "", true},
        {"another port than the default", "mail.test", {}, {}, "587", {}, "", false},
        {"a server, the account has none", {}, {}, "mail.test", {}, {}, "", true},
        {"a port, the account has only another", {}, "587", {}, "2525", {}, "", false},
        {"another server, the account named",
         "mail.test",
         "587",
         "other.test",
         {},
         "default",
         kServer,
         true},
        {"another port, the account named",
         "mail.test",
         "587",
         {},
         "2525",
         "default",
         "cannot use both --port and --account",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, because BindToServer removes the credentials from the very
        // object it is given.
        ChosenAccount account{"cfg", "default", {}};
        account.settings.server = c.account_server;
        account.settings.port = c.account_port;
        // These four settings are bound to the server: login, password source, trusted authority
        // and leave to sign in unencrypted. The sender set after them is not, and must survive a
        // mismatch.
        account.settings.user = "me";
        account.settings.password_command = "pass mail";
        account.settings.trust_file = "ca.pem";
        account.settings.allow_plain_auth = "on";
        account.settings.from = "me@mail.test";
        SendOptions given;
        given.content.server = c.server;
        given.port = c.port;
        given.account = c.account;
        ServerBinding bound = BindToServer(account, given);
        EXPECT_EQ(bound.error, c.error);
        EXPECT_EQ(account.settings.user.has_value(), c.credentials_kept);
        EXPECT_EQ(account.settings.password_command.has_value(), c.credentials_kept);
        EXPECT_EQ(account.settings.trust_file.has_value(), c.credentials_kept);
        EXPECT_EQ(account.settings.allow_plain_auth.has_value(), c.credentials_kept);
        EXPECT_EQ(account.settings.from, "me@mail.test") << "what is not bound stays";
        // A note is due exactly when credentials were left out and the send still goes on. If they
        // were kept there is nothing to tell, and in a refusal the error already tells it.
        EXPECT_EQ(bound.note.empty(), c.credentials_kept || !c.error.empty()) << bound.note;
        if (!bound.note.empty()) {
            EXPECT_NE(bound.note.find("cfg [account default]'s"), std::string::npos) << bound.note;
        }
    }

    // Nothing bound to the server, nothing to refuse or leave out.
    ChosenAccount plain{"cfg", "default", {}};
    plain.settings.server = "mail.test";
    SendOptions elsewhere;
    elsewhere.content.server = "other.test";
    // The account is named and the server differs, which is refused above; here it passes because
    // the account has no credentials that could reach the wrong server.
    elsewhere.account = "default";
    ServerBinding bound = BindToServer(plain, elsewhere);
    EXPECT_EQ(bound.error, "");
    EXPECT_EQ(bound.note, "");
}

TEST_F(AccountFixture, AnAccountNotInTheFileIsAnError) {
    options.config = scratch.Write("cfg", "[account work]\nserver = x\n");
    // Two swapped letters, close enough for a suggestion. The error starts with the file's path,
    // so the user knows where the account was looked for.
    options.account = "wrok";
    AccountOutcome loaded = Load();
    EXPECT_EQ(loaded.error, options.config.value() + ": no account wrok (did you mean work?)");
}

TEST_F(AccountFixture, ALooseFileWithAPasswordSourceIsRefused) {
    struct Case {
        std::string text;
        mode_t mode;
        bool refused;
    };
    // A password source in [defaults] makes the whole file confidential, just as one in an account
    // does. Read permission for either group or others is enough to refuse it, while a file with a
    // server alone may be read by everyone.
    const std::vector<Case> cases = {
        {"[account default]\npassword-file = pw\n", 0644, true},
        {"[account default]\npassword-command = pass mail\n", 0640, true},
        {"[defaults]\npassword-file = pw\n", 0604, true},
        {"[account default]\npassword-file = pw\n", 0620, true},  // others could change it
        {"[account default]\npassword-file = pw\n", 0600, false},
        {"[account default]\nserver = mail.test\n", 0644, false},
    };
    for (const Case& c : cases) {
        // The same name is written again for each row; Write sets the mode every time, so no row
        // inherits the one before.
        options.config = scratch.Write("cfg", c.text, c.mode);
        AccountOutcome loaded = Load();
        EXPECT_EQ(!loaded.ok(), c.refused) << c.text << std::oct << c.mode;
        if (c.refused) {
            // The refusal has to include the command that puts the file right.
            EXPECT_NE(loaded.error.find("chmod 600"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tarvex::host
