/*
 * Runs the send, test and probe commands and the terminal password prompt, and checks exit
 * statuses and printed text. The prompt tests type into a pseudo-terminal, one of them with the
 * prompt in a child process that is interrupted. The command tests share a fixture that collects
 * output in string streams and serves environment variables from a map; a test fills in the
 * options and then runs the command. Sends go over real loopback sockets, except where a test
 * needs an unknown name or a server off this machine, which fakes supply. The statuses use the
 * numbers of sysexits.h, such as 64 for bad usage.
 */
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
#include "support/scripted_peer.h"
#include "support/scripted_prompt.h"
#include "support/scripted_smtp_server.h"

namespace tarvex::host {
namespace {

using ::tarvex::testing::LoopbackListener;
using testing::FakePlatform;
using testing::ScriptedPrompt;
using testing::ScriptedSmtpServer;
using testing::SmtpScript;

// ---- the terminal prompt on a pseudo-terminal ----

// A pseudo-terminal: the prompt's side and the typist's side.
class PseudoTerminal {
  public:
    // openpty fills in the controlling side first and the terminal side second. What is written to
    // the first arrives as typed input on the second, and what the terminal prints or echoes can
    // be read back from the first.
    PseudoTerminal() { m_ok = ::openpty(&m_typist, &m_terminal, nullptr, nullptr, nullptr) == 0; }
    ~PseudoTerminal() {
        if (m_ok) {
            ::close(m_typist);
            ::close(m_terminal);
        }
    }
    bool ok() const { return m_ok; }
    int terminal() const { return m_terminal; }
    // A fatal assertion returns only from the function it stands in, which must be void. After a
    // failed write the test itself goes on.
    void Type(std::string_view text) {
        ASSERT_EQ(::write(m_typist, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Everything the terminal has shown so far.
    std::string Shown() {
        // Reading takes the text out of the terminal, so a call returns only what came since the
        // one before. Callers append the results to keep the whole.
        std::string shown;
        char buffer[256];
        // A timeout of zero makes poll answer at once, so the loop takes what is there and never
        // waits for more.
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
    // Ask blocks until a line is typed, so it runs on its own thread while this one plays the
    // typist. The answer is read only after join, and so needs no lock.
    std::thread asking([&] { answer = prompt.Ask("Password for me: "); });
    // Typed once the prompt shows, as a person would: echo is off by then.
    std::string shown;
    // Waits for the end of the prompt text, at most 500 times 10 ms, about five seconds. The text
    // may come in parts, so the search covers all that was gathered. If it never shows, the line
    // is typed all the same, so that the thread can end.
    for (int tries = 0; tries < 500 && shown.find(": ") == std::string::npos; ++tries) {
        shown += tty.Shown();
        if (shown.find(": ") == std::string::npos) ::usleep(10000);
    }
    tty.Type("pa55word\n");
    asking.join();
    EXPECT_EQ(answer, "pa55word");
    // Read once more after the join, so that an echo which came late is also found by the check
    // for the password.
    shown += tty.Shown();
    EXPECT_NE(shown.find("Password for me: "), std::string::npos);
    EXPECT_EQ(shown.find("pa55word"), std::string::npos) << shown;
}

TEST(TerminalPrompt, AnInterruptedPromptGivesTheEchoBack) {
    PseudoTerminal tty;
    ASSERT_TRUE(tty.ok());
    // The signal is meant to end the whole process that is asking, so the prompt runs in a child
    // and the test lives on to look at the terminal.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TerminalPrompt prompt(tty.terminal(), tty.terminal());
        // SIGINT should end the child inside this call. If Ask returned, _exit would leave without
        // running the test program's own exit handlers in the child, and the check for a death by
        // signal would fail.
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
    // The prompt may catch the signal to restore the terminal, but the process must still die of
    // it. A plain exit would hide the interruption from the parent.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    termios now{};
    // Echo is a setting of the terminal and not of a process, so the parent sees through its own
    // descriptor what the child left behind.
    ASSERT_EQ(::tcgetattr(tty.terminal(), &now), 0);
    EXPECT_TRUE(now.c_lflag & ECHO);
}

TEST(TerminalPrompt, IsNotAvailableWithoutATerminal) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // Pipes are valid descriptors but not terminals, so this fails only on the kind of descriptor.
    TerminalPrompt prompt(pipe_fds[0], pipe_fds[1]);
    EXPECT_FALSE(prompt.Available());
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

// ---- the commands over real sockets ----

struct CommandFixture : ::testing::Test {
    // fakes is declared before platform and so already exists when Real() is called on it.
    CommandFixture() : platform(fakes.Real()) {}

    // Reads the options at the moment of the call, so a test sets them first. It can change them
    // and send again.
    int Send() { return RunSend(options, platform, io); }

    // Fills in what a plain send needs: server, port, sender, one recipient and a body. Tests then
    // spoil or add one thing, so a failure points at that thing.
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
    // The streams and the prompt are declared above and exist by now. The lambda searches the map
    // only when it is called, so a test may add variables later. The pointer it returns stays good
    // only while that entry is unchanged.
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
    // The whole text is compared, so the order counts too: first what was tried and why it failed,
    // then the component's own error, then the advice.
    EXPECT_EQ(err.str(),
              "tarvex send: could not connect to 127.0.0.1 port " + std::to_string(port) +
                  ": connection refused\n"
                  "tarvex send: Winsock error - Failed to connect to server. Error number: 111\n"
                  "tarvex send: nothing listens there: check --server and --port (25, 587 for "
                  "submission, 465 for TLS from the first byte)\n");
    EXPECT_EQ(out.str(), "");
}

TEST_F(CommandFixture, WhatNoServerCanShowIsNamedToo) {
    // An unknown name: the look-up answers nothing, and no resolver is asked.
    platform::Platform with_fake_names{
        fakes.fake_sockets, platform.loop,  platform.connection, platform.os,       platform.files,
        platform.clock,     platform.guids, platform.mime,       platform.identity, platform.tls,
        platform.hmac,      platform.idna,  platform.sasl};
    options = Ready(25);
    options.content.server = "nowhere.test";
    EXPECT_EQ(RunSend(options, with_fake_names, io), 68);
    EXPECT_EQ(err.str(),
              "tarvex send: --server nowhere.test: no address is known for this name\n"
              "tarvex send: Failed to resolve server IP address.\n");

    // Offline: a server off this machine cannot be reached; one on it still can.
    err.str("");
    // The first flag is online and the second is proxy, as the probe test below shows.
    fakes.connection.state = {false, false};
    options = Ready(25);
    options.content.server = "relay.test";
    // This name is as unknown to the fake sockets as the one above, yet the status is now 69 and
    // not 68: with no network up, the network is named as the reason.
    EXPECT_EQ(RunSend(options, with_fake_names, io), 69);
    EXPECT_NE(err.str().find("no network interface other than loopback is up"), std::string::npos)
        << err.str();

    int port = 0;
    {
        LoopbackListener gone;
        port = gone.Port();
    }
    err.str("");
    // The machine still counts as offline here. A loopback server is tried all the same, so the
    // failure named is that of the connection.
    options = Ready(port);
    EXPECT_EQ(Send(), 69);
    EXPECT_TRUE(err.str().starts_with("tarvex send: could not connect to 127.0.0.1")) << err.str();
}

TEST_F(CommandFixture, ASendWithoutAnswerIsAbandonedAtTheTimeout) {
    // The system completes the connection for a listening socket, but no greeting ever comes, so
    // the send can end only by its time limit.
    LoopbackListener silent;
    options = Ready(silent.Port());
    options.timeout_seconds = 0.2;
    // A time-out is worth another try later, whichever of the host and the component bounds it.
    EXPECT_EQ(Send(), 75);
    // Only this word is looked for, so the test holds for either wording of the time-out.
    EXPECT_NE(err.str().find(" within "), std::string::npos) << err.str();
}

// Once the server has taken the message, a QUIT it never answers still leaves it sent.
TEST_F(CommandFixture, SilenceToQuitAfterTheMessageWasTakenIsSuccess) {
    SmtpScript script;
    // The empty reply stands for silence: the server reads QUIT and sends nothing back.
    script.replies["QUIT"] = {""};
    ScriptedSmtpServer server(script);
    options = Ready(server.Port());
    options.timeout_seconds = 1;
    EXPECT_EQ(Send(), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(server.Messages().size(), 1u);
    // The client did say QUIT, so the success does not come from leaving that step out.
    EXPECT_EQ(server.Keys().back(), "QUIT");
}

TEST_F(CommandFixture, AnEndlessTimeoutStillEndsWithTheOutcome) {
    int port = 0;
    {
        LoopbackListener gone;
        port = gone.Port();
    }
    options = Ready(port);
    // Infinity has no integer value, and converting it straight to a count of milliseconds would
    // be undefined. The limit needs its own handling, while the refused connection still ends the
    // send.
    options.timeout_seconds = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Send(), 69);
    EXPECT_NE(err.str().find("Error number: 111"), std::string::npos) << err.str();
}

TEST_F(CommandFixture, TheComponentsOwnCheckFailsTheSend) {
    // No entry with an @ is no recipient to the component: bad usage. The command line's
    // own address check now answers first, with the same status.
    options = Ready(25);
    options.to = {"nobody"};
    EXPECT_EQ(Send(), 64);
    // The full text is this one line, with no connection error after it, so the send stopped
    // before it reached the network.
    EXPECT_EQ(err.str(), "tarvex send: --to `nobody`: it has no @ followed by a domain\n");
}

TEST_F(CommandFixture, TheMailerConvertsThePortAsItConvertsAScriptsValue) {
    int port = 0;
    {
        LoopbackListener gone;
        port = gone.Port();
    }
    // A number with a fraction is rounded to the nearest port, as for a script.
    options = Ready(port);
    // Port 40000 becomes "40000.4" and rounds back to 40000, where nothing listens. The refusal
    // shows that the text was accepted as a port.
    options.port = std::to_string(port) + ".4";
    EXPECT_EQ(Send(), 69);
    EXPECT_NE(err.str().find("Error number: 111"), std::string::npos) << err.str();
}

TEST_F(CommandFixture, AMissingPasswordSourceOrBodyFileIsBadUsage) {
    options = Ready(25);
    // The fixture's map is empty, so the look-up of this name gives a null pointer.
    options.password_env = "UNSET_VARIABLE";
    EXPECT_EQ(Send(), 64);
    EXPECT_NE(err.str().find("UNSET_VARIABLE"), std::string::npos);

    options = Ready(25);
    options.content.body_file = "/nonexistent/body.html";
    // The stream keeps what earlier sends wrote. Without this the next search could match old
    // text.
    err.str("");
    EXPECT_EQ(Send(), 66);
    EXPECT_NE(err.str().find("/nonexistent/body.html"), std::string::npos) << err.str();
}

TEST_F(CommandFixture, UnreadableFilesStopTheSendUnlessSkipped) {
    const std::string folder = ::testing::TempDir();
    int port = 0;
    {
        // Nothing listens on this port, so a send that gets past the file checks shows itself by
        // status 69 and a Winsock line.
        LoopbackListener gone;
        port = gone.Port();
    }
    // A named pipe with no writer: refused without waiting for one.
    std::string fifo = folder + "/tarvex_fifo_" + std::to_string(::getpid());
    ::unlink(fifo.c_str());
    // mkfifo fails if the name already exists, hence the unlink just before it. The process id
    // keeps test runs side by side from sharing the name.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    options = Ready(port);
    // Entries are parted by asterisks and may have spaces around them. The second one is blank and
    // must be passed over in silence; the others are a missing file, a folder, a device and the
    // pipe.
    options.content.files = " /nonexistent/a.png * * " + folder + " * /dev/zero * " + fifo;
    EXPECT_EQ(Send(), 66);
    EXPECT_NE(err.str().find("--files: " + fifo + ": is a named pipe, not a file"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("--files: /nonexistent/a.png: No such file"), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("--files: " + folder + ": is a folder"), std::string::npos);
    EXPECT_NE(err.str().find("--files: /dev/zero: is a device"), std::string::npos);
    EXPECT_EQ(err.str().find("Winsock"), std::string::npos) << "nothing is sent";

    err.str("");
    options.skip_missing = true;
    // The same list now gives only warnings, and the send goes on as far as the closed port.
    EXPECT_EQ(Send(), 69);
    EXPECT_NE(err.str().find("warning: /nonexistent/a.png: No such file or directory; it is "
                             "left out"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("warning: " + folder + ": is a folder"), std::string::npos);
    // Two spaces after the colon would be a warning about an entry with no name, which is what the
    // blank one would cause.
    EXPECT_EQ(err.str().find("warning:  "), std::string::npos);
    ::unlink(fifo.c_str());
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
    // Standard output holds the path and a line end, nothing else, so a script can use it as it
    // is.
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
    // With no file written, no path may be printed either.
    EXPECT_EQ(out.str(), "");
}

TEST_F(CommandFixture, ProbePrintsBothProbes) {
    // Just one flag is set in each case, so a mix-up of the two would show in the output.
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

// The fake loop run as the command runs a real one: each round delivers what the scripted peer
// has for the client. So a whole send goes to an address off this machine, over fake sockets.
class PeerLoop final : public platform::MessageLoop {
  public:
    // Keeps references only, so the fake loop and the peer must outlive this object.
    PeerLoop(testing::FakeMessageLoop& fake, const testing::ScriptedPeer& peer)
        : m_fake(fake), m_peer(peer) {}
    platform::Registration Watch(int fd, bool want_write, Handler handler) override {
        return m_fake.Watch(fd, want_write, std::move(handler));
    }
    platform::Registration After(int delay_ms, std::function<void()> fire) override {
        return m_fake.After(delay_ms, std::move(fire));
    }
    // Never waits, whatever time it is given. It returns true when something was delivered and
    // false for a round in which nothing happened.
    bool RunOnce(int) override {
        // An empty collection has no last entry, so this must come before the rbegin below.
        if (m_fake.watches.empty()) return false;
        testing::FakeMessageLoop::Entry& newest = m_fake.watches.rbegin()->second;
        if (newest.want_write) {
            // Cleared before the delivery, so a request to write made inside the handler survives
            // for the next round. Left set, it would make every round a write, and the peer's
            // answers would never be read.
            newest.want_write = false;
            return m_fake.Deliver(platform::Notification::Write);
        }
        // The peer is asked first, so no read is announced while it has nothing to say.
        return m_peer.Readable() && m_fake.Deliver(platform::Notification::Read);
    }
    bool HasWatches() const override { return m_fake.HasWatches(); }
    int LastError() const override { return m_fake.LastError(); }

  protected:
    // Every registration is the fake loop's own.
    void Unwatch(std::uint64_t) override {}
    void RequestWrite(std::uint64_t) override {}

  private:
    testing::FakeMessageLoop& m_fake;
    const testing::ScriptedPeer& m_peer;
};

// A password goes without TLS only to this machine, or where the user allowed it, by option
// or by account.
TEST_F(CommandFixture, NoPasswordGoesInTheClearToAServerOffThisMachineUnlessAllowed) {
    struct Case {
        const char* name;
        std::string server;
        bool allowed_by_option;
        std::optional<std::string> account;  // the account file's text
        int status;
    };
    // The same server off this machine is tried with no permission, with each of the two ways to
    // allow it, and with the account saying no. The loopback case needs no permission at all.
    const Case cases[] = {
        {"off this machine", "192.0.2.7", false, {}, 77},
        {"allowed by the option", "192.0.2.7", true, {}, 0},
        {"allowed by the account", "192.0.2.7", false,
         "[account default]\nserver = 192.0.2.7\nallow-plain-auth = on\n", 0},
        {"not allowed by the account", "192.0.2.7", false,
         "[account default]\nserver = 192.0.2.7\nallow-plain-auth = off\n", 77},
        {"loopback", "127.0.0.1", false, {}, 0},
    };
    std::filesystem::path config =
        std::filesystem::path(::testing::TempDir()) / ("tarvex_plain_" + std::to_string(getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::PeerScript script;
        // The answers follow the order of the session: EHLO, the AUTH challenge and its
        // acceptance, MAIL, RCPT, DATA, the end of the message and QUIT. The EHLO answer offers no
        // STARTTLS, so the connection stays unencrypted.
        script.replies = {"250-peer.test\r\n250 AUTH PLAIN\r\n",
                          "334 \r\n",
                          "235 2.7.0 Accepted\r\n",
                          "250 ok\r\n",
                          "250 ok\r\n",
                          "354 go on\r\n",
                          "250 taken\r\n",
                          "221 bye\r\n"};
        testing::ScriptedPeer peer(script);
        // Each case gets its own platform, so no sockets or watches carry over from the one
        // before.
        FakePlatform far;
        far.fake_sockets.peer = &peer;
        PeerLoop loop(far.fake_loop, peer);
        platform::Platform set{far.fake_sockets,  loop,         far.connection, far.os,
                               far.real_files,    far.clock,    far.guids,      far.real_mime,
                               far.fake_identity, far.fake_tls, far.real_hmac,  far.real_idna,
                               far.fake_sasl};
        // Starting from Ready also clears the account file and the permission of the previous
        // case, which would otherwise allow this one.
        options = Ready(25);
        options.content.server = c.server;
        options.user = "me";
        options.password_env = "MAIL_PASSWORD";
        options.timeout_seconds = 5;
        options.allow_plain_auth = c.allowed_by_option;
        environment["MAIL_PASSWORD"] = "secret";
        if (c.account) {
            // The stream is a temporary that closes at the end of this statement, so the text is
            // in the file before the command reads it.
            std::ofstream(config) << *c.account;
            ::chmod(config.c_str(), 0600);
            options.config = config.string();
        }
        err.str("");
        EXPECT_EQ(RunSend(options, set, io), c.status) << err.str();
        bool signed_in = peer.Client().find("AUTH PLAIN") != std::string::npos;
        // Looks at what the client really sent, not only at the status: the sign-in must appear
        // exactly when the send succeeds.
        EXPECT_EQ(signed_in, c.status == 0);
        if (c.status == 77) {
            EXPECT_EQ(err.str(),
                      "tarvex send: the password or token was not sent: the connection to "
                      "192.0.2.7 port 25 is not encrypted\n"
                      "tarvex send: The connection to the server is not encrypted, so the "
                      "password or token was not sent.\n"
                      "tarvex send: use --tls starttls, or port 465 for TLS from the first byte; "
                      "--allow-plain-auth sends it in the clear to a server you trust\n");
        }
    }
    std::filesystem::remove(config);
}

TEST_F(CommandFixture, ARefusedCreationFailsEveryCommand) {
    // The platform was built before this line, so the test relies on the version being read when a
    // command runs.
    fakes.os.major = 6;
    options = Ready(25);
    EXPECT_EQ(Send(), 69);
    EXPECT_EQ(RunProbe(platform, io), 69);
    EXPECT_NE(err.str().find("Windows Vista is not supported. (error 600)"), std::string::npos)
        << err.str();
}

}  // namespace
}  // namespace tarvex::host
