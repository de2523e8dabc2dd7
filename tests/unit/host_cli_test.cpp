#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "host/cli_commands.h"
#include "host/cli_options.h"
#include "host/password_source.h"
#include "host/progress.h"
#include "host/send_failure.h"
#include "support/fake_platform.h"
#include "support/scripted_prompt.h"

namespace tarvex::host {
namespace {

using testing::FakePlatform;
using testing::ScriptedPrompt;

// ---- options ----

struct ParseRow {
    // Becomes the last part of the generated test name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    std::vector<std::string> args;
    // Any negative number takes the parsed branch; zero or more is compared with the exit status
    // held in the variant, so help is 0 and a usage error is 64.
    int status;               // -1: parsed
    // Null skips the check, so such a row says nothing about the error stream.
    const char* err_has;      // text the usage error must contain
    const char* never_shown;  // text no output may contain
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const ParseRow& row, std::ostream* os) {
    *os << row.name;
}

class SendOptionsTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(SendOptionsTest, ExitsOrParses) {
    const ParseRow& row = GetParam();
    // The parser expects the subcommand as the first element, so the rows list only what follows
    // it.
    std::vector<std::string> args{"send"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::ostringstream out, err;
    Parsed<SendOptions> parsed = ParseSendOptions(args, out, err);
    if (row.status < 0) {
        EXPECT_TRUE(std::holds_alternative<SendOptions>(parsed)) << err.str();
    } else {
        // ASSERT leaves the test here, because std::get<int> would throw on a variant that holds
        // options.
        ASSERT_TRUE(std::holds_alternative<int>(parsed));
        EXPECT_EQ(std::get<int>(parsed), row.status);
    }
    if (row.err_has) {
        EXPECT_NE(err.str().find(row.err_has), std::string::npos) << err.str();
    }
    // Both streams are searched, because a secret typed as an argument must not be echoed
    // anywhere. For "--pass hunter2" the error has to name --pass and still leave out hunter2.
    if (row.never_shown) {
        EXPECT_EQ(out.str().find(row.never_shown), std::string::npos);
        EXPECT_EQ(err.str().find(row.never_shown), std::string::npos) << err.str();
    }
}

// The port rows mark the edges of the range. 587.5 parses, but 0.4 is refused because it rounds to
// 0. 68061 is refused under its own value; cut to 16 bits it would pass as 68061 - 65536 = 2525.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendOptionsTest,
    ::testing::Values(
        ParseRow{"Help", {"--help"}, 0, nullptr, nullptr},
        ParseRow{"PasswordValue", {"--password", "hunter2"}, 64, "never", "hunter2"},
        ParseRow{"PasswordEquals", {"--password=hunter2"}, 64, "never", "hunter2"},
        ParseRow{"PasswordAfterOthers", {"--server", "h", "--password", "x7"}, 64, "never", "x7"},
        ParseRow{"UnknownOptionValueHidden", {"--pass", "hunter2"}, 64, "--pass", "hunter2"},
        ParseRow{"StrayArgumentHidden", {"hunter2"}, 64, "unexpected", "hunter2"},
        ParseRow{"BodyAndBodyFile", {"--body", "b", "--body-file", "f"}, 64, "--body", nullptr},
        ParseRow{"TwoPasswordSources",
                 {"--password-env", "V", "--password-file", "f"},
                 64,
                 "--password",
                 nullptr},
        ParseRow{"TimeoutZero", {"--timeout", "0"}, 64, "--timeout", nullptr},
        ParseRow{"TimeoutText", {"--timeout", "soon"}, 64, "--timeout", nullptr},
        ParseRow{"PortWord", {"--port", "smtp"}, 64, "from 1 to 65535", nullptr},
        ParseRow{"PortHalf", {"--port", "587.5"}, -1, nullptr, nullptr},
        ParseRow{"PortPast32Bits", {"--port", "3e10"}, 64, "from 1 to 65535", nullptr},
        ParseRow{"PortPast16Bits", {"--port", "68061"}, 64, "not 68061", nullptr},
        ParseRow{"PortZero", {"--port", "0"}, 64, "from 1 to 65535", nullptr},
        ParseRow{"PortRoundsToZero", {"--port", "0.4"}, 64, "from 1 to 65535", nullptr},
        ParseRow{"PortHighest", {"--port", "65535"}, -1, nullptr, nullptr},
        ParseRow{"MisspeltOption", {"--serer", "h"}, 64, "did you mean --server?", nullptr},
        ParseRow{"MisspeltFlag", {"--verbos"}, 64, "did you mean --verbose?", nullptr},
        ParseRow{"ToRepeated", {"--to", "a@x.org", "--to", "b@y.org"}, -1, nullptr, nullptr},
        ParseRow{"Json", {"--json", "--skip-missing", "--account", "work"}, -1, nullptr, nullptr},
        ParseRow{
            "PasswordEnvIsNoPassword", {"--password-env", "MAIL_PASSWORD"}, -1, nullptr, nullptr},
        ParseRow{"Nothing", {}, -1, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The options that take a value all get different ones, so a value that lands in the wrong field
// fails a comparison. Only one password source and one body source appear, since two of either
// kind are a usage error.
TEST(SendOptions, EveryOptionReachesItsField) {
    std::ostringstream out, err;
    Parsed<SendOptions> parsed = ParseSendOptions({"send",
                                                   "--server",
                                                   "mail.example.org",
                                                   "--port",
                                                   "587.5",
                                                   "--from",
                                                   "me@example.org",
                                                   "--from-name",
                                                   "Me",
                                                   "--to",
                                                   "a@x.org*b@y.org",
                                                   "--to-name",
                                                   "A",
                                                   "--subject",
                                                   "Hi",
                                                   "--user",
                                                   "me",
                                                   "--password-file",
                                                   "pw.txt",
                                                   "--bypass-password",
                                                   "--html",
                                                   "--body-file",
                                                   "-",
                                                   "--files",
                                                   "a.png*b.png",
                                                   "--verbose",
                                                   "--timeout",
                                                   "2.5"},
                                                  out, err);
    ASSERT_TRUE(std::holds_alternative<SendOptions>(parsed)) << err.str();
    const SendOptions& o = std::get<SendOptions>(parsed);
    EXPECT_EQ(o.content.server, "mail.example.org");
    EXPECT_EQ(o.port, "587.5");  // the Mailer rounds it, as it rounds a script's value
    EXPECT_EQ(o.from, "me@example.org");
    EXPECT_EQ(o.from_name, "Me");
    // The parser does not split at the asterisk: one --to gives one element, however many
    // addresses it holds.
    EXPECT_EQ(o.to, std::vector<std::string>{"a@x.org*b@y.org"});
    EXPECT_EQ(o.to_name, "A");
    EXPECT_EQ(o.content.subject, "Hi");
    EXPECT_EQ(o.user, "me");
    EXPECT_EQ(o.password_file, "pw.txt");
    EXPECT_TRUE(o.bypass_password);
    EXPECT_TRUE(o.content.html);
    EXPECT_EQ(o.content.body_file, "-");
    EXPECT_EQ(o.content.files, "a.png*b.png");
    EXPECT_TRUE(o.verbose);
    // 2.5 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(o.timeout_seconds, 2.5);
}

TEST(SendOptions, DefaultsLeaveTheMailerAlone) {
    std::ostringstream out, err;
    Parsed<SendOptions> parsed = ParseSendOptions({"send"}, out, err);
    ASSERT_TRUE(std::holds_alternative<SendOptions>(parsed));
    const SendOptions& o = std::get<SendOptions>(parsed);
    // Options that were not given stay unset instead of holding a default, which lets later code
    // tell the two apart. One set field makes the whole condition true, so a failure does not say
    // which field it was.
    EXPECT_FALSE(o.port || o.content.server || o.from || !o.to.empty() || o.content.body);
    EXPECT_FALSE(o.content.html || o.verbose || o.bypass_password || o.json || o.skip_missing);
    EXPECT_FALSE(o.timeout_seconds || o.config || o.account);
}

// Leaving out the folder ends with status 64 even though a body is given. The second call passes
// no --html, yet the flag comes out true.
TEST(TestOptions, NeedsAFolderAndIsAlwaysHtml) {
    std::ostringstream out, err;
    Parsed<TestOptions> missing = ParseTestOptions({"test", "--body", "x"}, out, err);
    ASSERT_TRUE(std::holds_alternative<int>(missing));
    EXPECT_EQ(std::get<int>(missing), 64);

    Parsed<TestOptions> parsed = ParseTestOptions({"test", "--folder", "/tmp"}, out, err);
    ASSERT_TRUE(std::holds_alternative<TestOptions>(parsed));
    EXPECT_TRUE(std::get<TestOptions>(parsed).content.html);
}

// ---- password sources ----

TEST(FirstLine, DropsTheLineEndAndWhatFollows) {
    // Each pair is a text and the line expected from it. A carriage return goes only where it
    // stands right before the line feed, so "a\rb" keeps its own. Spaces at both ends stay, as
    // they can belong to a password.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secret\n", "secret"}, {"secret\r\nnext\n", "secret"}, {"secret", "secret"}, {"", ""},
        {"\nsecret", ""},       {" spaced \n", " spaced "},     {"a\rb\n", "a\rb"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(FirstLine(text), line) << text;
}

// GoogleTest builds a new fixture for each TEST_F, so variables, options and prompt settings do
// not carry over from one test to the next.
struct PasswordFixture : ::testing::Test {
    // The lookup reads the map in place of the process environment, so the tests do not depend on
    // real variables and do not change them.
    PasswordOutcome Obtain() {
        return ObtainPassword(
            options,
            [this](const char* name) -> const char* {
                auto found = environment.find(name);
                // Null means unset, as with getenv. The pointer leads into the map's own string
                // and holds only while that entry is left unchanged.
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            prompt);
    }
    // The process id keeps test processes that run at the same time apart. Within one process the
    // path is the same each time, so a second call replaces the content of the first.
    std::filesystem::path File(const std::string& content) {
        std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                     ("tarvex_pw_" + std::to_string(::getpid()));
        // Binary mode keeps "\r\n" as written on every platform. The temporary stream closes at
        // the end of the statement, so the content is complete before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        created.push_back(path);
        return path;
    }
    // Runs after a failed assertion too, so the files do not stay behind in the temporary folder.
    ~PasswordFixture() override {
        for (const auto& path : created) std::filesystem::remove(path);
    }

    SendOptions options;
    std::map<std::string, std::string> environment;
    ScriptedPrompt prompt;
    std::vector<std::filesystem::path> created;
};

TEST_F(PasswordFixture, FromTheEnvironment) {
    environment["MAIL_PASSWORD"] = "from env";
    options.password_env = "MAIL_PASSWORD";
    // A user makes a logon due, which could lead to a prompt; the empty list of questions below
    // shows that the variable was used instead.
    options.user = "me";
    PasswordOutcome outcome = Obtain();
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.password, "from env");
    EXPECT_TRUE(prompt.asked.empty());
}

TEST_F(PasswordFixture, AnUnsetVariableIsAnError) {
    options.password_env = "NOT_SET_HERE";
    PasswordOutcome outcome = Obtain();
    EXPECT_FALSE(outcome.ok());
    // The message has to name the variable, so that a misspelt name can be told from a missing
    // password.
    EXPECT_NE(outcome.error.find("NOT_SET_HERE"), std::string::npos);
}

TEST_F(PasswordFixture, FromTheFirstLineOfAFile) {
    options.password_file = File("p@ss word\r\nsecond line\n").string();
    PasswordOutcome outcome = Obtain();
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.password, "p@ss word");
}

TEST_F(PasswordFixture, AnUnreadableFileIsAnError) {
    // The second path is a directory. On Linux that can be opened for reading and fails only at
    // the read, so checking the open alone would miss it.
    for (std::string path : {std::string("/nonexistent/pw"), ::testing::TempDir()}) {
        options.password_file = path;
        PasswordOutcome outcome = Obtain();
        EXPECT_FALSE(outcome.ok()) << path;
        EXPECT_NE(outcome.error.find(path), std::string::npos) << outcome.error;
    }
}

TEST_F(PasswordFixture, PromptsOnlyForALogonThatIsNotBypassed) {
    struct Case {
        std::optional<std::string> user;
        bool bypass;
        bool available;
        // Empty means that no password is expected and, through the count below, that nothing was
        // asked.
        std::optional<std::string> password;
    };
    // Only the first row prompts. Each of the others changes one condition: no user, logon
    // bypassed, no prompt available. "typed" is not set here, so it is the scripted prompt's own
    // initial answer.
    const std::vector<Case> cases = {
        {"me", false, true, "typed"},
        {std::nullopt, false, true, std::nullopt},
        {"me", true, true, std::nullopt},
        {"me", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        options.user = c.user;
        options.bypass_password = c.bypass;
        prompt.available = c.available;
        // The prompt is shared by all rows, so without this the question from the first row would
        // be counted again in the later ones.
        prompt.asked.clear();
        PasswordOutcome outcome = Obtain();
        // Going without a password is not an error in itself, so this holds for every row.
        EXPECT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.password, c.password);
        EXPECT_EQ(prompt.asked.size(), c.password ? 1u : 0u);
    }
    // The last row left the prompt unavailable, and in that state Obtain() succeeds without
    // asking. Only a prompt that is available and gives no answer turns into an error.
    options.user = "me";
    options.bypass_password = false;
    prompt.available = true;
    prompt.answer.reset();
    EXPECT_FALSE(Obtain().ok());
}

// ---- progress ----

TEST(Progress, Texts) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    // 1536 / 1024 = 1.5. Small amounts keep one decimal, even "1.0 KiB", while 300 KiB is written
    // without one.
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(300 * 1024), "300 KiB");
    EXPECT_EQ(FormatBytes(5 * 1024 * 1024 + 512 * 1024), "5.5 MiB");
    EXPECT_EQ(ProgressText(512, 1024), "sending: 50 % (512 B of about 1.0 KiB)");
    // The total is an estimate: what is not finished never reads as done.
    EXPECT_EQ(ProgressText(4096, 1024), "sending: 99 % (4.0 KiB of about 1.0 KiB)");
    // A total of 0 is taken as 1 byte, which keeps the percentage defined.
    EXPECT_EQ(ProgressText(0, 0), "sending: 0 % (0 B of about 1 B)");
}

TEST(Progress, CountsWhatTheSocketsAccepted) {
    testing::FakeSocketLayer fake;
    CountingSocketLayer counting(fake);
    std::vector<std::string_view> pieces{"EHLO x\r\n", "MAIL FROM:<a@b>\r\n"};
    // The pieces hold 8 + 17 = 25 bytes and the fake takes 10, ending two bytes into the second
    // piece. The count must follow the returned number, not the size of what was offered.
    fake.send_limit = 10;
    EXPECT_EQ(counting.Send(7, pieces), 10);
    fake.send_limit = -1;
    fake.send_error = 32;
    EXPECT_EQ(counting.Send(7, pieces), -1);
    // The failed send returned -1, which must not be added: the count stays 10 instead of dropping
    // to 9.
    EXPECT_EQ(counting.Accepted(), 10u);
}

TEST(Progress, KnowsTheAddressConnectedTo) {
    testing::FakeSocketLayer fake;
    CountingSocketLayer watched(fake);
    EXPECT_EQ(watched.Address(), "");
    watched.Connect(7, platform::IpAddress{platform::IpAddress::Family::V4, {127, 0, 0, 9}}, 2500);
    EXPECT_EQ(watched.Address(), "127.0.0.9");
}

}  // namespace
}  // namespace tarvex::host
