/*
 * Drives the Mailer automation object against a fake platform and checks its properties, its
 * dispatch errors, the checks made before a send, and the life of the engine behind it. Properties
 * are put by name or through typed setters, land in the engine's settings and are read back from
 * there; sends report through a RecordingSink. Mailers made from one Runtime share one engine, so
 * settings and outcomes cross between them. Many tables run against a single mailer, where a row
 * may rely on the value left by the row before.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "engine/engine.h"
#include "support/fake_platform.h"
#include "support/ready_mailer.h"
#include "support/recording_sink.h"

namespace tarvex::automation {
namespace {

using testing::FakePlatform;
using testing::PutProperty;
using testing::RecordingSink;

// A Mailer on fake sockets and a fake loop, with every send check passing once Ready() ran.
class MailerTest : public ::testing::Test {
  protected:
    // Creation reports failure through the error argument, so it is checked here and the tests can
    // use the mailer straight away.
    std::shared_ptr<Mailer> Make() {
        std::optional<AutomationError> error;
        auto mailer = Mailer::Create(runtime, error);
        EXPECT_FALSE(error.has_value());
        return mailer;
    }
    // Fills in the server, both addresses and a prepared message with no files. The connection
    // state is left to the fake platform, so a test that changes it can still have its send
    // refused.
    void Ready(Mailer& mailer) {
        mailer.Server("127.0.0.1");
        mailer.FromEmail("me@example.org");
        mailer.ToEmail("you@example.org");
        Variant body("Hello"), files("");
        mailer.PrepareEmail(body, files);
    }
    // Returns a reference into the engine's settings, so later changes show through it without
    // asking again. Use it while a mailer is alive, because the release of the last one closes the
    // engine down.
    const engine::Settings& State() { return runtime.AcquireEngine()->CurrentSettings(); }

    // The order of these three members matters: the platform is built from the fakes and the
    // runtime from the platform, and they are destroyed in reverse.
    FakePlatform fakes;
    platform::Platform platform = fakes.Fake();
    Runtime runtime{platform};
};

TEST_F(MailerTest, CreationGateRefusesWithError600AndStartsNothing) {
    struct Case {
        std::optional<int> major;
        std::string message;
    };
    // Both 6 and 10 are refused with the same text, and an unknown version gets its own. Version
    // 4, tried after the loop, is let through.
    const Case cases[] = {{6, "Windows Vista is not supported."},
                          {10, "Windows Vista is not supported."},
                          {std::nullopt, "Unsupported operating system."}};
    for (const Case& c : cases) {
        fakes.os.major = c.major;
        Created created = runtime.CreateObject("Tarvex.Mailer");
        EXPECT_EQ(created.object, nullptr);
        ASSERT_TRUE(created.error.has_value());
        EXPECT_EQ(*created.error, (AutomationError{600, c.message}));
    }
    // The gate comes before the engine, so three refusals must leave the socket layer unstarted.
    // The accepted creation below then raises the count to exactly one, and its lower-case name
    // shows that case does not matter.
    EXPECT_EQ(fakes.fake_sockets.startups, 0);
    fakes.os.major = 4;
    EXPECT_NE(runtime.CreateObject("tarvex.mailer").object, nullptr);
    EXPECT_EQ(fakes.fake_sockets.startups, 1);
}

TEST_F(MailerTest, PropertyConversions) {
    auto mailer = Make();
    const engine::Settings& state = State();

    struct PortCase {
        Variant value;
        int expected;
    };
    // The order of the rows matters. Halves round to the even neighbour, so 587.5 gives 588 and
    // 586.5 gives 586, and an empty variant gives 0. After "2525" the next four values cannot be
    // converted and leave 2525 in place. The setter checks no port range: -5 and 70000 are stored
    // as they are.
    const PortCase ports[] = {
        {Variant(587.5), 588},   {Variant(586.5), 586},   {Variant(), 0},
        {Variant("2525"), 2525}, {Variant("abc"), 2525},  {Variant(""), 2525},
        {Variant(3e10), 2525},   {Variant::Null(), 2525}, {Variant(-5), -5},
        {Variant(70000), 70000},
    };
    for (const PortCase& c : ports) {
        EXPECT_FALSE(PutProperty(*mailer, "port", c.value).has_value());
        EXPECT_EQ(state.port, c.expected) << TypeName(c.value.Type());
    }

    // Verbose is the one setter whose conversion error reaches the client.
    EXPECT_FALSE(PutProperty(*mailer, "Verbose", "true").has_value());
    EXPECT_TRUE(state.verbose);
    EXPECT_EQ(PutProperty(*mailer, "Verbose", "maybe"), (AutomationError{13, "Type mismatch"}));
    EXPECT_EQ(PutProperty(*mailer, "Verbose", Variant::Null())->number, 13);
    // Both refused values left the flag as the last good put had set it.
    EXPECT_TRUE(state.verbose);

    EXPECT_FALSE(PutProperty(*mailer, "BypassPassword", true).has_value());
    EXPECT_TRUE(state.bypass_password);
    // Unlike Verbose, this setter reports nothing for a value it cannot convert, and the flag does
    // not keep its value: it falls from true to false.
    EXPECT_FALSE(PutProperty(*mailer, "BypassPassword", "maybe").has_value());
    EXPECT_FALSE(state.bypass_password);

    EXPECT_FALSE(PutProperty(*mailer, "PlainText", "False").has_value());
    EXPECT_FALSE(state.plain_text);
    EXPECT_FALSE(PutProperty(*mailer, "PlainText", "maybe").has_value());
    EXPECT_FALSE(state.plain_text);

    // A text setter whose value cannot be converted keeps the value it had.
    PutProperty(*mailer, "Subject", "  Hi\r\n there ");
    // The outer spaces and the line break are removed, while the space before "there" stays and
    // separates the words.
    EXPECT_EQ(state.subject, "Hi there");
    PutProperty(*mailer, "Subject", Variant::Null());
    EXPECT_EQ(state.subject, "Hi there");
    // A number is no failure for a text setter: it is converted and replaces the old subject.
    PutProperty(*mailer, "Subject", 2.5);
    EXPECT_EQ(state.subject, "2.5");
}

// Timeout is read back as it was put; a value it cannot take is refused and changes nothing.
TEST_F(MailerTest, TimeoutTakesWholeSecondsFromZeroUp) {
    auto mailer = Make();
    // Reads through the lower-case name while the puts below use "Timeout", so the lookup must
    // ignore case.
    auto get = [&] {
        std::vector<Variant> args;
        Variant result;
        EXPECT_FALSE(
            mailer->Invoke(*mailer->IdOfName("timeout"), MemberKind::PropertyGet, args, result));
        return result;
    };
    EXPECT_EQ(get(), Variant(std::int32_t{0}));
    struct Case {
        Variant value;
        std::optional<AutomationError> error;
        std::int32_t after;
    };
    // A refused row expects the value of the row before it. Rounding comes before the range check:
    // 2.5 becomes 2, and -0.4 becomes 0 and is accepted, whereas -1 is refused and leaves 2. The
    // largest 32-bit value fits, 3e10 does not, and an empty variant counts as 0.
    const Case cases[] = {
        {Variant(30), std::nullopt, 30},
        {Variant("7"), std::nullopt, 7},
        {Variant(2.5), std::nullopt, 2},
        {Variant(-1), AutomationError{380, "Invalid property value"}, 2},
        {Variant(-0.4), std::nullopt, 0},
        {Variant(2147483647), std::nullopt, 2147483647},
        {Variant(3e10), AutomationError{380, "Invalid property value"}, 2147483647},
        {Variant("soon"), AutomationError{380, "Invalid property value"}, 2147483647},
        {Variant::Null(), AutomationError{380, "Invalid property value"}, 2147483647},
        {Variant(), std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(TypeName(c.value.Type()));
        EXPECT_EQ(PutProperty(*mailer, "Timeout", c.value), c.error);
        EXPECT_EQ(get(), Variant(c.after));
        // The setting is checked besides the property, so that what is read back is also what the
        // engine holds.
        EXPECT_EQ(State().timeout, c.after);
    }
}

TEST_F(MailerTest, CharsetTakesTwoNamesInAnyCaseAndActsAtTheNextPrepare) {
    auto mailer = Make();
    Ready(*mailer);
    auto get = [&] {
        std::vector<Variant> none;
        Variant result;
        EXPECT_FALSE(
            mailer->Invoke(*mailer->IdOfName("charset"), MemberKind::PropertyGet, none, result));
        return result;
    };
    EXPECT_EQ(get(), Variant("iso-8859-1"));
    EXPECT_FALSE(PutProperty(*mailer, "Charset", "UTF-8").has_value());
    EXPECT_EQ(get(), Variant("utf-8"));
    const AutomationError invalid{380, "Invalid property value"};
    // The match ignores case but nothing else: a leading space is enough for a refusal. A number
    // or an empty variant is refused as well, and after each refusal the earlier utf-8 must still
    // be there.
    for (Variant refused : {Variant("latin1"), Variant(""), Variant(" utf-8"), Variant::Null(),
                            Variant(8), Variant()}) {
        EXPECT_EQ(PutProperty(*mailer, "Charset", refused), invalid) << TypeName(refused.Type());
        EXPECT_EQ(get(), Variant("utf-8"));
    }
    // The message prepared before keeps the charset it was prepared in, for its file parts'
    // headers are written in it.
    EXPECT_EQ(State().prepared->charset, content::Charset::Latin1);
    Variant body("Hello"), files("");
    // Preparing again is what takes up the new charset; the put alone changed only the setting.
    mailer->PrepareEmail(body, files);
    EXPECT_EQ(State().prepared->charset, content::Charset::Utf8);
    EXPECT_FALSE(PutProperty(*mailer, "charset", "Iso-8859-1").has_value());
    // The name is read back in its lower-case form, not as it was typed.
    EXPECT_EQ(get(), Variant("iso-8859-1"));
    EXPECT_EQ(State().prepared->charset, content::Charset::Utf8);
}

TEST_F(MailerTest, TestPathFolderKeepsOnlyExistingFoldersWithOneFinalSlash) {
    auto mailer = Make();
    const engine::Settings& state = State();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarvex-folder-test";
    // The setter looks at the file system, so the test needs a real folder. The "missing" child is
    // not created.
    std::filesystem::create_directories(dir);

    PutProperty(*mailer, "TestPathFolder", (dir / "missing").string());
    EXPECT_EQ(state.test_folder, "");
    PutProperty(*mailer, "TestPathFolder", dir.string());
    // A final slash is added where there is none; the put below, which already has one, must not
    // end up with two.
    EXPECT_EQ(state.test_folder, dir.string() + "/");
    PutProperty(*mailer, "TestPathFolder", dir.string() + "/");
    EXPECT_EQ(state.test_folder, dir.string() + "/");
    // Neither a missing folder nor a null clears the setting: the last accepted folder stays.
    PutProperty(*mailer, "TestPathFolder", (dir / "missing").string());
    PutProperty(*mailer, "TestPathFolder", Variant::Null());
    EXPECT_EQ(state.test_folder, dir.string() + "/");
    std::filesystem::remove_all(dir);
}

TEST_F(MailerTest, DispatchRefusesWhatAMemberDoesNotSupport) {
    auto mailer = Make();
    std::vector<Variant> none, one{Variant(1)};
    Variant result;
    DispId from = *mailer->IdOfName("FROMEMAIL");
    DispId busy = *mailer->IdOfName("busy");
    // FromEmail can be put but not read, and Busy can be read but not put. Both give 438, as does
    // an identifier that belongs to no member. A put that brings no value is a different error,
    // 450, because the member itself supports it.
    EXPECT_EQ(mailer->Invoke(from, MemberKind::PropertyGet, none, result)->number, 438);
    EXPECT_EQ(mailer->Invoke(busy, MemberKind::PropertyPut, one, result)->number, 438);
    EXPECT_EQ(mailer->Invoke(0x12345, MemberKind::Method, none, result)->number, 438);
    EXPECT_EQ(mailer->Invoke(from, MemberKind::PropertyPut, none, result)->number, 450);
    // An unknown name is already turned away at the lookup, so there is no identifier to invoke.
    EXPECT_FALSE(mailer->IdOfName("NoSuchMember").has_value());

    EXPECT_FALSE(mailer->Invoke(busy, MemberKind::PropertyGet, none, result).has_value());
    EXPECT_EQ(result, Variant(false));
}

TEST_F(MailerTest, SendChecksFailInTheirOrderBeforeSendReturns) {
    auto mailer = Make();
    auto sink = RecordingSink::On(*mailer);
    // The changes capture the fixture and the mailer by reference and are run one at a time in the
    // loop below, so their effects add up from step to step.
    struct Step {
        std::function<void()> change;
        std::string expected;
    };
    // Each step mends the previous failure; the next check in the order then fails.
    const Step steps[] = {
        {[&] {
             fakes.connection.state = {false, true};
         },
         "No Internet connection available. You must be online to send email."},
        {[&] {
             fakes.connection.state = {true, true};
         },
         "Internet connection is via proxy server. Unable to send email via proxy."},
        {[&] {
             fakes.connection.state = {true, false};
         },
         "Server address string missing."},
        {[&] { mailer->Server("mail.example.org"); }, "From email address missing."},
        {[&] { mailer->FromEmail("me.example.org"); }, "Invalid From email address."},
        {[&] { mailer->FromEmail("me@example.org"); }, "To email address missing."},
        {[&] { mailer->ToEmail("word*other"); }, "To email address missing."},
        {[&] { mailer->ToEmail("you@example.org"); }, "Text of email is missing."},
    };
    for (const Step& step : steps) {
        step.change();
        // Clearing first makes the count below prove that this one Send finished exactly once, and
        // did so before it returned.
        sink->finishes.clear();
        mailer->Send();
        ASSERT_EQ(sink->finishes.size(), 1u) << step.expected;
        EXPECT_FALSE(sink->finishes[0].success);
        EXPECT_EQ(sink->finishes[0].error, step.expected);
        // A send refused by a check must not leave the mailer busy, or the next step could not be
        // judged by itself.
        EXPECT_FALSE(mailer->Busy());
    }
    EXPECT_EQ(fakes.fake_sockets.next_handle, 7) << "no socket was opened";
}

// The offline and proxy refusals cannot apply to a relay on this machine, nor the proxy's to
// a server no_proxy exempts; the probes report the machine's state as ever. A send that passes
// them stops at the next check, the missing text.
TEST_F(MailerTest, TheNetworkRefusalsSpareLocalRelaysAndServersExemptFromTheProxy) {
    const std::string offline =
        "No Internet connection available. You must be online to send email.";
    const std::string proxy =
        "Internet connection is via proxy server. Unable to send email via proxy.";
    const std::string passed = "Text of email is missing.";
    struct Case {
        const char* server;
        platform::ConnectionState state;
        // A reference to one of the three texts above, which outlive the table.
        const std::string& error;
    };
    // The state lists connected, via proxy and no_proxy. Any address in 127.x.x.x counts as local,
    // as do the forms of ::1 and the name localhost, whatever its case or final period. A no_proxy
    // entry matches a whole name or its trailing labels: "example.org" covers mail.example.org,
    // but "ample.org" does not, since it starts inside a label. Case and a final period are
    // ignored, and "*" works just as an entry of its own.
    const Case cases[] = {
        {"mail.example.org", {false, false, ""}, offline},
        {"127.0.0.1", {false, false, ""}, passed},
        {"127.8.9.10", {false, true, ""}, passed},
        {"::1", {false, true, ""}, passed},
        {"[::1]", {false, false, ""}, passed},
        {"0:0:0:0:0:0:0:1", {false, false, ""}, passed},
        {"::ffff:127.0.0.1", {false, false, ""}, passed},
        {"localhost", {false, true, ""}, passed},
        {"LocalHost.", {false, true, ""}, passed},
        {"128.0.0.1", {false, false, ""}, offline},
        {"127.0.0", {false, false, ""}, offline},  // no address literal: a name
        {"::2", {false, false, ""}, offline},
        {"localhost.example.org", {false, false, ""}, offline},
        // no_proxy spares the proxy's refusal, never the offline one.
        {"mail.example.org", {false, true, "mail.example.org"}, offline},
        {"mail.example.org", {true, true, ""}, proxy},
        {"mail.example.org", {true, true, "mail.example.org"}, passed},
        {"mail.example.org", {true, true, "other.test, .EXAMPLE.org"}, passed},
        {"mail.example.org", {true, true, "example.org"}, passed},
        {"mail.example.org.", {true, true, "example.org."}, passed},
        {"mail.example.org", {true, true, "*"}, passed},
        {"mail.example.org", {true, true, "ample.org"}, proxy},
        {"mail.example.org", {true, true, "mail.example.org.uk"}, proxy},
        {"mail.example.org", {true, true, "*.example.org"}, proxy},  // no wildcard inside
        {"[2001:db8::5]", {true, true, "[2001:db8::5]"}, passed},
        {"mail.example.org", {true, true, " , "}, proxy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " no_proxy=" + c.state.no_proxy);
        auto mailer = Make();
        auto sink = RecordingSink::On(*mailer);
        mailer->Server(c.server);
        mailer->FromEmail("me@example.org");
        mailer->ToEmail("you@example.org");
        fakes.connection.state = c.state;
        mailer->Send();
        ASSERT_EQ(sink->finishes.size(), 1u);
        EXPECT_EQ(sink->finishes[0].error, c.error);
        // The exemptions affect the send's own checks alone: IsOnline and IsConnectionProxy must
        // still give the raw state, even where the send was let through.
        EXPECT_EQ(mailer->IsOnline(), c.state.connected);
        EXPECT_EQ(mailer->IsConnectionProxy(), c.state.via_proxy);
    }
}

TEST_F(MailerTest, RefusedStartUpIsReportedByEverySend) {
    struct Case {
        int error_number;
        std::string message;
    };
    const Case cases[] = {
        {10091, "System not ready for network communication."},
        {10092, "Winsock version 1.1 not supported."},
        {10036, "A blocking winsock is already in use."},
        {10067, "The limit on number of winsock tasks has been reached."},
        {10014, "Error with parameter of WSAStartup call."},
        {4711, ""},
    };
    for (const Case& c : cases) {
        // Every case needs its own platform and runtime, because the socket layer is started when
        // the engine is created and the error has to be in place by then.
        FakePlatform local;
        local.fake_sockets.startup_error = c.error_number;
        platform::Platform set = local.Fake();
        Runtime local_runtime(set);
        std::optional<AutomationError> error;
        auto mailer = Mailer::Create(local_runtime, error);
        // A refused start-up does not prevent creation; the client gets a mailer and learns of the
        // failure from its sends.
        ASSERT_NE(mailer, nullptr);
        auto sink = RecordingSink::On(*mailer);
        local.connection.state = {false, false};  // would be 106 if the checks ran
        // Two sends show that the refusal is kept and reported again, not used up by the first. A
        // number without a text of its own, 4711, still finishes the send, with an empty error.
        for (int send = 0; send < 2; ++send) mailer->Send();
        ASSERT_EQ(sink->finishes.size(), 2u);
        for (const auto& finish : sink->finishes) EXPECT_EQ(finish.error, c.message);
        mailer.reset();
        EXPECT_EQ(local.fake_sockets.cleanups, 0) << "no cleanup after a refused start-up";
    }
}

TEST_F(MailerTest, ConnectionFailuresCarryTheirErrorNumber) {
    auto mailer = Make();
    auto sink = RecordingSink::On(*mailer);
    Ready(*mailer);
    auto& sockets = fakes.fake_sockets;

    // One failure is switched on at a time and off again afterwards, so each message can have a
    // single cause. The sends fail step by step further along: opening the socket, resolving the
    // name, connecting, and watching the socket.
    sockets.open_error = 24;
    mailer->Send();
    EXPECT_EQ(sink->finishes.back().error,
              "Winsock error - Failed to create socket. Error number: 24");
    sockets.open_error = 0;

    mailer->Server("no.such.host.invalid");
    mailer->Send();
    EXPECT_EQ(sink->finishes.back().error, "Failed to resolve server IP address.");
    EXPECT_EQ(sockets.lookups.back(), "no.such.host.invalid");
    // The socket's family comes from the address, so a name without one opens none.
    EXPECT_EQ(sockets.closed.size(), 0u) << "no socket without an address";

    mailer->Server("127.0.0.1");
    sockets.connect_error = 111;
    mailer->Send();
    EXPECT_EQ(sink->finishes.back().error,
              "Winsock error - Failed to connect to server. Error number: 111");
    sockets.connect_error = 0;

    fakes.fake_loop.refuse = true;
    mailer->Send();
    EXPECT_EQ(sink->finishes.back().error,
              "Winsock err - Failure with WSAAsyncSelect. Error number: 9");
    // The two failures after a successful open, connecting and watching, each had a socket to give
    // back. A count below two would mean a leaked handle.
    EXPECT_EQ(sockets.closed.size(), 2u);
    EXPECT_TRUE(mailer->Busy() == false);
}

TEST_F(MailerTest, LogonNameIsDerivedOnceFromTheSender) {
    auto mailer = Make();
    Ready(*mailer);
    mailer->Send();
    // The logon name is the part of the sender before the @, taken at the send because no user was
    // set.
    EXPECT_EQ(State().user, "me");
    EXPECT_TRUE(mailer->Busy());
    mailer->FromEmail("other@example.org");
    mailer->Send();
    // The name from the first send now counts as set, so a new sender does not replace it.
    EXPECT_EQ(State().user, "me");

    // A separate platform and runtime give an engine with no user yet; the fixture's engine
    // already holds "me".
    FakePlatform local;
    platform::Platform set = local.Fake();
    Runtime local_runtime(set);
    std::optional<AutomationError> error;
    auto other = Mailer::Create(local_runtime, error);
    Ready(*other);
    other->FromEmail("@example.org");
    // Nothing stands before the @, so the derived name is empty. The send goes ahead all the same,
    // as the watched socket below shows.
    other->Send();
    EXPECT_EQ(local_runtime.AcquireEngine()->CurrentSettings().user, "");
    EXPECT_TRUE(local_runtime.AcquireEngine()->LatestSend()->Watched());
}

TEST_F(MailerTest, ObjectsOfOneProcessShareTheEngine) {
    auto first = Make();
    auto second = Make();
    auto first_events = RecordingSink::On(*first);
    auto second_events = RecordingSink::On(*second);
    EXPECT_EQ(fakes.fake_sockets.startups, 1) << "the socket layer starts once per engine";

    // Settings put through one are what the other sends.
    Ready(*first);
    // The bad recipient is put through the first object, yet it is the second one's send that
    // fails on it.
    first->ToEmail("nobody");
    second->Send();
    EXPECT_EQ(second_events->finishes.back().error, "To email address missing.");
    EXPECT_TRUE(first_events->finishes.empty()) << "an immediate failure is the caller's alone";

    // Releasing one keeps the engine, and its settings, for the other.
    second->ToEmail("you@example.org");
    first->Terminate();
    // One holder is left, so the cleanup count must stay at zero and the second object can still
    // send.
    first.reset();
    EXPECT_EQ(fakes.fake_sockets.cleanups, 0);
    second->Send();
    EXPECT_TRUE(second->Busy());
    EXPECT_EQ(fakes.fake_sockets.connects.size(), 1u);
    // The last release comes while a send is under way. It must both clean up the socket layer
    // once and remove the watch, or the loop would keep one for an engine that is closed.
    second.reset();
    EXPECT_EQ(fakes.fake_sockets.cleanups, 1) << "the last release closes the engine down";
    EXPECT_FALSE(fakes.fake_loop.HasWatches());
}

TEST_F(MailerTest, AnEngineOutcomeReachesEveryObject) {
    auto first = Make();
    auto second = Make();
    auto first_events = RecordingSink::On(*first);
    auto second_events = RecordingSink::On(*second);
    Ready(*first);
    first->Send();
    // Busy proves that the send got past its immediate checks, so the outcome below comes from the
    // engine and not from the caller's own Send.
    ASSERT_TRUE(first->Busy());
    // The server closes the connection at once: the send ends with exactly one outcome.
    fakes.fake_sockets.incoming.clear();
    // A read notification with nothing left to read is how a socket reports that the other side
    // has closed.
    fakes.fake_loop.Deliver(platform::Notification::Read);
    // Both objects hear of it although only the first one sent, in contrast to an immediate
    // failure, which reaches the caller alone.
    for (auto* events : {first_events.get(), second_events.get()}) {
        ASSERT_EQ(events->finishes.size(), 1u);
        EXPECT_FALSE(events->finishes[0].success);
        EXPECT_EQ(events->finishes[0].error, "Connection closed by server.");
    }
    EXPECT_FALSE(first->Busy());
}

}  // namespace
}  // namespace tarvex::automation
