#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "host/cli_commands.h"
#include "host/cli_options.h"
#include "host/password_source.h"
#include "host/progress.h"
#include "host/send_failure.h"
#include "support/fake_platform.h"
#include "support/loopback_listener.h"

namespace tarvex::host {
namespace {

using ::tarvex::testing::LoopbackListener;

using testing::FakePlatform;

// ---- options ----

struct ParseRow {
    const char* name;
    std::vector<std::string> args;
    int status;               // -1: parsed
    const char* err_has;      // text the usage error must contain
    const char* never_shown;  // text no output may contain
};

void PrintTo(const ParseRow& row, std::ostream* os) {
    *os << row.name;
}

class SendOptionsTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(SendOptionsTest, ExitsOrParses) {
    const ParseRow& row = GetParam();
    std::vector<std::string> args{"send"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::ostringstream out, err;
    Parsed<SendOptions> parsed = ParseSendOptions(args, out, err);
    if (row.status < 0) {
        EXPECT_TRUE(std::holds_alternative<SendOptions>(parsed)) << err.str();
    } else {
        ASSERT_TRUE(std::holds_alternative<int>(parsed));
        EXPECT_EQ(std::get<int>(parsed), row.status);
    }
    if (row.err_has) {
        EXPECT_NE(err.str().find(row.err_has), std::string::npos) << err.str();
    }
    if (row.never_shown) {
        EXPECT_EQ(out.str().find(row.never_shown), std::string::npos);
        EXPECT_EQ(err.str().find(row.never_shown), std::string::npos) << err.str();
    }
}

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
    EXPECT_EQ(o.timeout_seconds, 2.5);
}

TEST(SendOptions, DefaultsLeaveTheMailerAlone) {
    std::ostringstream out, err;
    Parsed<SendOptions> parsed = ParseSendOptions({"send"}, out, err);
    ASSERT_TRUE(std::holds_alternative<SendOptions>(parsed));
    const SendOptions& o = std::get<SendOptions>(parsed);
    EXPECT_FALSE(o.port || o.content.server || o.from || !o.to.empty() || o.content.body);
    EXPECT_FALSE(o.content.html || o.verbose || o.bypass_password || o.json || o.skip_missing);
    EXPECT_FALSE(o.timeout_seconds || o.config || o.account);
}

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
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secret\n", "secret"}, {"secret\r\nnext\n", "secret"}, {"secret", "secret"}, {"", ""},
        {"\nsecret", ""},       {" spaced \n", " spaced "},     {"a\rb\n", "a\rb"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(FirstLine(text), line) << text;
}

class ScriptedPrompt final : public PasswordPrompt {
  public:
    bool Available() override { return available; }
    std::optional<std::string> Ask(std::string_view prompt) override {
        asked.emplace_back(prompt);
        return answer;
    }
    bool available = true;
    std::optional<std::string> answer = "typed";
    std::vector<std::string> asked;
};

struct PasswordFixture : ::testing::Test {
    PasswordOutcome Obtain() {
        return ObtainPassword(
            options,
            [this](const char* name) -> const char* {
                auto found = environment.find(name);
                return found == environment.end() ? nullptr : found->second.c_str();
            },
            prompt);
    }
    std::filesystem::path File(const std::string& content) {
        std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                     ("tarvex_pw_" + std::to_string(::getpid()));
        std::ofstream(path, std::ios::binary) << content;
        created.push_back(path);
        return path;
    }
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
    EXPECT_NE(outcome.error.find("NOT_SET_HERE"), std::string::npos);
}

TEST_F(PasswordFixture, FromTheFirstLineOfAFile) {
    options.password_file = File("p@ss word\r\nsecond line\n").string();
    PasswordOutcome outcome = Obtain();
    EXPECT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.password, "p@ss word");
}

TEST_F(PasswordFixture, AnUnreadableFileIsAnError) {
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
        std::optional<std::string> password;
    };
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
        prompt.asked.clear();
        PasswordOutcome outcome = Obtain();
        EXPECT_TRUE(outcome.ok());
        EXPECT_EQ(outcome.password, c.password);
        EXPECT_EQ(prompt.asked.size(), c.password ? 1u : 0u);
    }
    options.user = "me";
    options.bypass_password = false;
    prompt.available = true;
    prompt.answer.reset();
    EXPECT_FALSE(Obtain().ok());
}

// A pseudo-terminal: the prompt's side and the typist's side.
class PseudoTerminal {
  public:
    PseudoTerminal() { m_ok = ::openpty(&m_typist, &m_terminal, nullptr, nullptr, nullptr) == 0; }
    ~PseudoTerminal() {
        if (m_ok) {
            ::close(m_typist);
            ::close(m_terminal);
        }
    }
    bool ok() const { return m_ok; }
    int terminal() const { return m_terminal; }
    void Type(std::string_view text) {
        ASSERT_EQ(::write(m_typist, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything the terminal has shown so far.
    std::string Shown() {
        std::string shown;
        char buffer[256];
        pollfd ready{m_typist, POLLIN, 0};
        while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN)) {
            ssize_t n = ::read(m_typist, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(n));
        }
        return shown;
    }

  private:
    int m_typist = -1;
    int m_terminal = -1;
    bool m_ok = false;
};

TEST(TerminalPrompt, ReadsALineWithoutShowingIt) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    TerminalPrompt prompt(tty.terminal(), tty.terminal());
    EXPECT_TRUE(prompt.Available());
    std::optional<std::string> answer;
    std::thread asking([&] { answer = prompt.Ask("Password for me: "); });
    // Typed once the prompt shows, as a person would: echo is off by then.
    std::string shown;
    for (int tries = 0; tries < 500 && shown.find(": ") == std::string::npos; ++tries) {
        shown += tty.Shown();
        if (shown.find(": ") == std::string::npos) ::usleep(10000);
    }
    tty.Type("pa55word\n");
    asking.join();
    EXPECT_EQ(answer, "pa55word");
    shown += tty.Shown();
    EXPECT_NE(shown.find("Password for me: "), std::string::npos);
    EXPECT_EQ(shown.find("pa55word"), std::string::npos) << shown;
}

TEST(TerminalPrompt, AnInterruptedPromptGivesTheEchoBack) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TerminalPrompt prompt(tty.terminal(), tty.terminal());
        prompt.Ask("Password: ");
        ::_exit(0);
    }
    std::string shown;
    for (int tries = 0; tries < 500 && shown.find(": ") == std::string::npos; ++tries) {
        shown += tty.Shown();
        if (shown.find(": ") == std::string::npos) ::usleep(10000);
    }
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    termios now{};
    ASSERT_EQ(::tcgetattr(tty.terminal(), &now), 0);
    EXPECT_TRUE(now.c_lflag & ECHO);
}

TEST(TerminalPrompt, IsNotAvailableWithoutATerminal) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    TerminalPrompt prompt(pipe_fds[0], pipe_fds[1]);
    EXPECT_FALSE(prompt.Available());
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// ---- progress ----

TEST(Progress, Texts) {
    EXPECT_EQ(FormatBytes(0), "0 B");
    EXPECT_EQ(FormatBytes(1023), "1023 B");
    EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(FormatBytes(300 * 1024), "300 KiB");
    EXPECT_EQ(FormatBytes(5 * 1024 * 1024 + 512 * 1024), "5.5 MiB");
    EXPECT_EQ(ProgressText(512, 1024), "sending: 50 % (512 B of about 1.0 KiB)");
    // The total is an estimate: what is not finished never reads as done.
    EXPECT_EQ(ProgressText(4096, 1024), "sending: 99 % (4.0 KiB of about 1.0 KiB)");
    EXPECT_EQ(ProgressText(0, 0), "sending: 0 % (0 B of about 1 B)");
}

TEST(Progress, CountsWhatTheSocketsAccepted) {
    testing::FakeSocketLayer fake;
    CountingSocketLayer counting(fake);
    std::vector<std::string_view> pieces{"EHLO x\r\n", "MAIL FROM:<a@b>\r\n"};
    fake.send_limit = 10;
    EXPECT_EQ(counting.Send(7, pieces), 10);
    fake.send_limit = -1;
    fake.send_error = 32;
    EXPECT_EQ(counting.Send(7, pieces), -1);
    EXPECT_EQ(counting.Accepted(), 10u);
}

TEST(Progress, KnowsTheAddressAndWhatAFailingReplyAnswered) {
    testing::FakeSocketLayer fake;
    CountingSocketLayer watched(fake);
    EXPECT_EQ(watched.Stage(), DialogueStage::Greeting);
    watched.Connect(7, {2, 0, 0x09, 0xC4, 127, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(watched.Address(), "127.0.0.9");

    // Each write and the stage after it. Inside the message, a line that reads like a
    // command is still the message.
    const std::vector<std::pair<std::vector<std::string_view>, DialogueStage>> writes = {
        {{"EHLO [127.0.0.1]\r\n"}, DialogueStage::Hello},
        {{"AUTH LOGIN\r\n"}, DialogueStage::Logon},
        {{"bWU=\r\n"}, DialogueStage::Logon},
        {{"MAIL FROM: <a@b>\r\n"}, DialogueStage::Sender},
        {{"RCPT", " TO: <c@d>\r\n"}, DialogueStage::Recipient},
        {{"DATA\r\n"}, DialogueStage::Data},
        {{"Date: x\r\n"}, DialogueStage::Message},
        {{"RCPT TO: <in the body>\r\n"}, DialogueStage::Message},
        {{"\r\n.\r\n"}, DialogueStage::Message},
        {{"QUIT\r\n"}, DialogueStage::Quit},
    };
    for (const auto& [pieces, stage] : writes) {
        watched.Send(7, pieces);
        EXPECT_EQ(watched.Stage(), stage) << pieces.front();
    }
}

// ---- the commands over real sockets ----

struct CommandFixture : ::testing::Test {
    CommandFixture() : platform(fakes.Real()) {}

    int Send() { return RunSend(options, platform, io); }

    SendOptions Ready(int port) {
        SendOptions ready;
        ready.content.server = "127.0.0.1";
        ready.port = std::to_string(port);
        ready.from = "me@example.org";
        ready.to = {"you@example.org"};
        ready.content.body = "Hello";
        return ready;
    }

    FakePlatform fakes;
    platform::Platform platform;
    std::ostringstream out, err;
    ScriptedPrompt prompt;
    std::map<std::string, std::string> environment;
    CommandIo io{out, err, false, prompt, [this](const char* name) -> const char* {
                     auto found = environment.find(name);
                     return found == environment.end() ? nullptr : found->second.c_str();
                 }};
    SendOptions options;
};

TEST_F(CommandFixture, AClosedPortFailsWithTheReason) {
    int port = 0;
    {
        LoopbackListener gone;
        port = gone.Port();
    }
    options = Ready(port);
    EXPECT_EQ(Send(), 69);
    EXPECT_EQ(err.str(),
              "tarvex send: Winsock error - Failed to connect to server. Error number: 111\n"
              "tarvex send: could not connect to 127.0.0.1 port " +
                  std::to_string(port) + ": connection refused\n");
    EXPECT_EQ(out.str(), "");
}

TEST_F(CommandFixture, WhatNoServerCanShowIsNamedToo) {
    // An unknown name: the look-up answers nothing, and no resolver is asked.
    platform::Platform with_fake_names{fakes.fake_sockets, platform.loop,  platform.connection,
                                       platform.os,        platform.files, platform.clock,
                                       platform.guids,     platform.mime,  platform.identity};
    options = Ready(25);
    options.content.server = "nowhere.test";
    EXPECT_EQ(RunSend(options, with_fake_names, io), 68);
    EXPECT_EQ(err.str(),
              "tarvex send: Failed to resolve server IP address.\n"
              "tarvex send: no address is known for the name nowhere.test\n");

    err.str("");
    fakes.connection.state = {false, false};
    options = Ready(25);
    EXPECT_EQ(Send(), 69);
    EXPECT_NE(err.str().find("no network interface other than loopback is up"), std::string::npos)
        << err.str();
}

TEST_F(CommandFixture, ASendWithoutAnswerIsAbandonedAtTheTimeout) {
    LoopbackListener silent;
    options = Ready(silent.Port());
    options.timeout_seconds = 0.2;
    // A time-out is worth another try later, whichever of the host and the component bounds it.
    EXPECT_EQ(Send(), 75);
    EXPECT_NE(err.str().find(" within "), std::string::npos) << err.str();
}

TEST_F(CommandFixture, AnEndlessTimeoutStillEndsWithTheOutcome) {
    int port = 0;
    {
        LoopbackListener gone;
        port = gone.Port();
    }
    options = Ready(port);
    options.timeout_seconds = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Send(), 69);
    EXPECT_NE(err.str().find("Error number: 111"), std::string::npos) << err.str();
}

TEST_F(CommandFixture, TheComponentsOwnCheckFailsTheSend) {
    // No entry with an @ is no recipient to the component: bad usage.
    options = Ready(25);
    options.to = {"nobody"};
    EXPECT_EQ(Send(), 64);
    EXPECT_EQ(err.str(), "tarvex send: To email address missing.\n");
}

TEST_F(CommandFixture, TheMailerConvertsThePortAsItConvertsAScriptsValue) {
    int port = 0;
    {
        LoopbackListener gone;
        port = gone.Port();
    }
    // A number with a fraction is rounded to the nearest port, as for a script.
    options = Ready(port);
    options.port = std::to_string(port) + ".4";
    EXPECT_EQ(Send(), 69);
    EXPECT_NE(err.str().find("Error number: 111"), std::string::npos) << err.str();
}

TEST_F(CommandFixture, AMissingPasswordSourceOrBodyFileIsBadUsage) {
    options = Ready(25);
    options.password_env = "UNSET_VARIABLE";
    EXPECT_EQ(Send(), 64);
    EXPECT_NE(err.str().find("UNSET_VARIABLE"), std::string::npos);

    options = Ready(25);
    options.content.body_file = "/nonexistent/body.html";
    err.str("");
    EXPECT_EQ(Send(), 66);
    EXPECT_NE(err.str().find("/nonexistent/body.html"), std::string::npos) << err.str();
}

TEST_F(CommandFixture, UnreadableFilesStopTheSendUnlessSkipped) {
    const std::string folder = ::testing::TempDir();
    int port = 0;
    {
        LoopbackListener gone;
        port = gone.Port();
    }
    options = Ready(port);
    options.content.files = " /nonexistent/a.png * * " + folder + " * /dev/zero";
    EXPECT_EQ(Send(), 66);
    EXPECT_NE(err.str().find("--files: /nonexistent/a.png: No such file"), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("--files: " + folder + ": is a folder"), std::string::npos);
    EXPECT_NE(err.str().find("--files: /dev/zero: is a device"), std::string::npos);
    EXPECT_EQ(err.str().find("Winsock"), std::string::npos) << "nothing is sent";

    err.str("");
    options.skip_missing = true;
    EXPECT_EQ(Send(), 69);
    EXPECT_NE(err.str().find("warning: /nonexistent/a.png: No such file or directory; it is "
                             "left out"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("warning: " + folder + ": is a folder"), std::string::npos);
    EXPECT_EQ(err.str().find("warning:  "), std::string::npos);
}

TEST_F(CommandFixture, TestWritesTheFileAndNamesIt) {
    std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / ("tarvex_cli_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    TestOptions test;
    test.folder = folder.string();
    test.content.subject = "Look";
    test.content.body = "<p>Hi</p>";
    test.content.html = true;
    EXPECT_EQ(RunTest(test, platform, io), 0) << err.str();
    std::filesystem::path file = folder / "TestEmail.eml";
    EXPECT_EQ(out.str(), file.string() + "\n");
    std::ifstream written(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(written)), {});
    EXPECT_NE(content.find("Subject: Look\r\n"), std::string::npos);
    std::filesystem::remove_all(folder);
}

TEST_F(CommandFixture, TestIntoAMissingFolderFails) {
    TestOptions test;
    test.folder = "/nonexistent/folder";
    test.content.body = "<p>Hi</p>";
    test.content.html = true;
    EXPECT_EQ(RunTest(test, platform, io), 73);
    EXPECT_EQ(err.str(), "tarvex test: Invalid folder path.\n");
    EXPECT_EQ(out.str(), "");
}

TEST_F(CommandFixture, ProbePrintsBothProbes) {
    const std::vector<std::pair<platform::ConnectionState, std::string>> cases = {
        {{true, false}, "online=true\nproxy=false\n"},
        {{false, true}, "online=false\nproxy=true\n"},
    };
    for (const auto& [state, text] : cases) {
        fakes.connection.state = state;
        out.str("");
        EXPECT_EQ(RunProbe(platform, io), 0);
        EXPECT_EQ(out.str(), text);
    }
}

TEST_F(CommandFixture, ARefusedCreationFailsEveryCommand) {
    fakes.os.major = 6;
    options = Ready(25);
    EXPECT_EQ(Send(), 69);
    EXPECT_EQ(RunProbe(platform, io), 69);
    EXPECT_NE(err.str().find("Windows Vista is not supported. (error 600)"), std::string::npos)
        << err.str();
}

}  // namespace
}  // namespace tarvex::host
