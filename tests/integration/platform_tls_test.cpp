/*
 * Runs TLS sessions over real loopback sockets against a test server and checks how handshakes,
 * transfers, failures and shutdowns turn out. The fixture supplies the steps in the order a
 * session needs them: a connected non-blocking socket, a session opened on its handle, then a
 * handshake and reads driven by the poll loop. One certificate authority is shared by the whole
 * suite, while the socket layer, loop and TLS service are new for each test. The tests that
 * compare the bytes the server received first drop the session, then close the socket, then ask
 * for the outcome. The last test needs no connection and checks the text helpers alone.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>

#include "engine/transmit_buffer.h"
#include "platform/linux.h"
#include "platform/openssl_tls.h"
#include "support/test_certificates.h"
#include "support/tls_test_server.h"

namespace tarvex::platform {

// Readable failures in test output.
void PrintTo(const TlsFailure& failure, std::ostream* out) {
    *out << "{kind " << static_cast<int>(failure.kind) << ", '" << failure.subject << "', '"
         << failure.reason << "'}";
}
void PrintTo(const TlsVerification& verification, std::ostream* out) {
    *out << "{" << (verification.verified ? "verified" : "not verified") << ", '"
         << verification.text << "'}";
}

namespace {

using testing::ServerCertificate;
using testing::TestAuthority;
using testing::TlsServerOptions;
using testing::TlsTestServer;

// Upper bound for one wait, 20 seconds, so that a broken exchange ends in a failed check instead
// of a hung run. A passing test wakes as soon as data or room arrives.
constexpr int kWaitMs = 20000;

// A client connection to a test server: the socket as the engine has it (connected, then
// non-blocking) and the message loop that drives it.
class TlsSessions : public ::testing::Test {
  protected:
    // Runs once, before the first test of the suite. Serving and the trust file arguments
    // dereference this pointer, so they can be used only from within a test of this fixture.
    static void SetUpTestSuite() { authority = new TestAuthority(); }
    static void TearDownTestSuite() {
        delete authority;
        authority = nullptr;
    }
    void SetUp() override { sockets.Startup(); }

    // Returns the socket even when the connection failed. The failure is recorded with EXPECT
    // because ASSERT returns without a value and so cannot be used in a function that returns one.
    Socket Connect(int port) {
        Socket socket(sockets, sockets.OpenStream(platform::IpAddress::Family::V4));
        IpAddress loopback = IpAddress::FromV4(htonl(INADDR_LOOPBACK));
        int result = sockets.Connect(socket.Handle(), loopback, static_cast<std::uint16_t>(port));
        // The reason is fetched at once, before another call can replace it. For a non-blocking
        // connect it is normally the in-progress code, which is what starts the loop below.
        if (result != 0) result = sockets.LastError();
        // The socket is non-blocking; a connect on this machine ends almost at once.
        for (int tries = 0; tries < 1000 && result == sockets.InProgressError(); ++tries) {
            ::usleep(1000);
            result = sockets.ConnectResult(socket.Handle());
        }
        // Zero means connected. After 1000 tries, 1 ms apart, result would still hold the
        // in-progress code and fail here.
        EXPECT_EQ(result, 0);
        return socket;
    }

    // The session works on the socket's handle, so the caller must keep the socket open for as
    // long as it uses the session. If opening fails, the failure's text is recorded and null
    // returned, which the callers check before they go on.
    std::unique_ptr<TlsSession> Open(const Socket& socket, TlsSettings settings) {
        TlsOpening opening = tls.Open(socket.Handle(), settings);
        if (auto* failure = std::get_if<TlsFailure>(&opening)) {
            ADD_FAILURE() << TlsFailureText(*failure);
            return nullptr;
        }
        // A unique_ptr cannot be copied, so ownership is moved out of the variant to the caller.
        return std::move(std::get<std::unique_ptr<TlsSession>>(opening));
    }

    // The handshake as the message loop runs it: each notification takes one step, and a step
    // that wants to write asks for the next write notification.
    TlsStatus Handshake(TlsSession& session, const Socket& socket) {
        // The client speaks first in TLS, so the first step cannot wait for a notification. Its
        // status also decides whether the watch starts out asking for room to write.
        TlsStatus status = session.Handshake();
        // Declared before it is filled because the handler calls RequestWrite on this same
        // variable, which it captures by reference.
        Registration watch;
        watch = loop.Watch(socket.Handle(), status == TlsStatus::WantWrite, [&](Notification) {
            status = session.Handshake();
            if (status == TlsStatus::WantWrite) watch.RequestWrite();
        });
        // A status other than the two waiting ones ends the loop. Failed can therefore come from
        // the session or from a RunOnce that returned false, for example after the full wait.
        while (status == TlsStatus::WantRead || status == TlsStatus::WantWrite) {
            if (!loop.RunOnce(kWaitMs)) return TlsStatus::Failed;
        }
        return status;
    }

    // What arrives until the peer's end of stream (or until at least `enough` bytes), received
    // as a Read notification handler does: until the session has nothing more.
    std::string Receive(TlsSession& session, const Socket& socket,
                        std::size_t enough = std::string::npos) {
        std::string text;
        bool ended = false;
        Registration watch = loop.Watch(socket.Handle(), false, [&](Notification) {
            char buffer[1024];
            // OpenSSL can hold decrypted bytes that poll cannot see on the socket. Stopping after
            // one successful read could leave them behind with no further notification to fetch
            // them, so the handler reads until the status is no longer Done.
            for (;;) {
                TlsTransfer got = session.Receive(buffer);
                if (got.status == TlsStatus::Done) {
                    text.append(buffer, got.bytes);
                    continue;
                }
                // WantRead leaves this false and the outer loop waits for more; Closed and Failed
                // both stop it.
                ended = got.status == TlsStatus::Closed || got.status == TlsStatus::Failed;
                return;
            }
        });
        // With the default npos the size test cannot end the loop, so only the end of the stream
        // or a false RunOnce does. With a limit the result may be longer than asked for, since the
        // handler drains what is there. After a time-out the partial text is returned and the
        // caller's comparison shows it.
        while (!ended && text.size() < enough && loop.RunOnce(kWaitMs)) {
        }
        return text;
    }

    static TlsServerOptions Serving(ServerCertificate certificate) {
        TlsServerOptions options;
        options.files = authority->Server(certificate);
        return options;
    }

    static TestAuthority* authority;
    // Sockets and sessions are locals of the test bodies, so they are destroyed before the layer,
    // loop and service they came from.
    LinuxSocketLayer sockets;
    PollMessageLoop loop;
    OpenSslTlsService tls;
};
TestAuthority* TlsSessions::authority = nullptr;

// GCC 12 at -O3 takes the strings of this table's nested aggregates for uninitialised once
// the loop is unrolled; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Verification is a result to report, not a reason to stop: in all nine cases the handshake must
// end as Done, with the verdict and its cause in Verification().
TEST_F(TlsSessions, VerificationNamesTheCauseWithoutEndingTheHandshake) {
    struct Case {
        ServerCertificate certificate;
        std::string name;
        bool verify;
        bool trust_authority;
        // The third value is given as true for the two host name mismatches and left at its
        // default for the other causes, the address mismatch included.
        TlsVerification expected;
        std::string sni;
    };
    const Case cases[] = {
        {ServerCertificate::RightName, "localhost", true, true, {true, "localhost"}, "localhost"},
        {ServerCertificate::Address, "127.0.0.1", true, true, {true, "127.0.0.1"}, ""},
        {ServerCertificate::WrongName,
         "localhost",
         true,
         true,
         {false, "hostname mismatch", true},
         "localhost"},
        {ServerCertificate::Address,
         "localhost",
         true,
         true,
         {false, "hostname mismatch", true},
         "localhost"},
        {ServerCertificate::RightName, "127.0.0.1", true, true, {false, "IP address mismatch"}, ""},
        {ServerCertificate::Expired,
         "localhost",
         true,
         true,
         {false, "certificate has expired"},
         "localhost"},
        {ServerCertificate::SelfSigned,
         "localhost",
         true,
         true,
         {false, "self-signed certificate"},
         "localhost"},
        // The system's store alone does not know the test authority.
        {ServerCertificate::RightName,
         "localhost",
         true,
         false,
         {false, "unable to get local issuer certificate"},
         "localhost"},
        {ServerCertificate::SelfSigned,
         "localhost",
         false,
         false,
         {false, std::string(kVerificationOff)},
         "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.expected.text);
        TlsTestServer server(Serving(c.certificate));
        Socket socket = Connect(server.Port());
        // Declared after the socket, so if an ASSERT returns early the session is destroyed while
        // its handle is still open.
        std::unique_ptr<TlsSession> session =
            Open(socket, {c.name, c.verify, c.trust_authority ? authority->AuthorityFile() : ""});
        ASSERT_TRUE(session);
        ASSERT_EQ(Handshake(*session, socket), TlsStatus::Done)
            << TlsFailureText(session->Failure());
        EXPECT_EQ(session->Verification(), c.expected);
        // Serving sets no maximum version, so both ends settle on the newest.
        EXPECT_EQ(session->Protocol(), "TLSv1.3");
        EXPECT_FALSE(session->Cipher().empty());

        // The connection carries data both ways and ends with close_notify.
        TlsTransfer sent = session->Send(std::vector<std::string_view>{"EHLO ", "me\r\n"});
        EXPECT_EQ(sent.status, TlsStatus::Done);
        // The count covers both pieces of the call: 5 bytes of "EHLO " and 4 of "me\r\n".
        EXPECT_EQ(sent.bytes, 9u);
        // The greeting is exactly 27 bytes long. The server is not told to close after it, so a
        // read without a limit would wait for an end of stream.
        std::string greeting = Receive(*session, socket, 27);
        EXPECT_EQ(greeting, "220 localhost ESMTP ready\r\n");
        // No Shutdown is called here, so destroying the session is what sends the close_notify
        // checked below. It needs the socket open, hence this order.
        session.reset();
        socket.Close();
        const TlsTestServer::Outcome& outcome = server.Finish();
        EXPECT_EQ(outcome.received, "EHLO me\r\n");
        EXPECT_TRUE(outcome.close_notify);
        EXPECT_EQ(outcome.server_name, c.sni);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

TEST_F(TlsSessions, ATrustFileThatAddsNothingIsATypedFailure) {
    // This file can be read but has no PEM block, which must be told apart from a file that cannot
    // be read at all.
    const std::string empty = authority->PathFor("empty.pem");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is opened as a trust file.
    std::ofstream(empty) << "not a certificate\n";
    const std::string missing = authority->PathFor("missing.pem");
    // On Linux a folder can be opened for reading and fails only when it is read, so this case
    // covers an error that comes after a successful open.
    const std::string folder = authority->PathFor("");
    struct Case {
        std::string file;
        TlsFailure expected;
        std::string text;
    };
    const Case cases[] = {
        {missing,
         {TlsFailureKind::TrustFileUnreadable, missing, "No such file or directory"},
         "The trust file " + missing + " cannot be read (No such file or directory)."},
        {folder,
         {TlsFailureKind::TrustFileUnreadable, folder, "Is a directory"},
         "The trust file " + folder + " cannot be read (Is a directory)."},
        {empty,
         {TlsFailureKind::TrustFileEmpty, empty, ""},
         "The trust file " + empty + " holds no certificate."},
    };
    for (const Case& c : cases) {
        // No handshake step is taken in this test, so the handle need not be a connected socket:
        // the failure has to come from the settings alone.
        TlsOpening opening = tls.Open(5, {"localhost", true, c.file});
        ASSERT_TRUE(std::holds_alternative<TlsFailure>(opening)) << c.file;
        EXPECT_EQ(std::get<TlsFailure>(opening), c.expected);
        EXPECT_EQ(TlsFailureText(std::get<TlsFailure>(opening)), c.text);
        // Without verification the file is not needed, so it is not read.
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TlsSession>>(
            tls.Open(5, {"localhost", false, c.file})));
    }
}

TEST_F(TlsSessions, LargeWriteArrivesIntactThroughPartialWrites) {
    TlsServerOptions slow = Serving(ServerCertificate::RightName);
    // A small receive buffer at the server slows the stream down, so the client's socket fills
    // during the 20 MiB and the would-block path is really taken.
    slow.receive_buffer = 4096;
    TlsTestServer server(slow);
    Socket socket = Connect(server.Port());
    std::unique_ptr<TlsSession> session =
        Open(socket, {"localhost", true, authority->AuthorityFile()});
    ASSERT_TRUE(session);
    ASSERT_EQ(Handshake(*session, socket), TlsStatus::Done);
    EXPECT_EQ(Receive(*session, socket, 27), "220 localhost ESMTP ready\r\n");

    // The pieces as a send has them: small owned texts around one large shared part.
    auto body = std::make_shared<std::string>(20 * 1024 * 1024, '\0');
    // The pattern runs through 61 characters, from 'A' (65) to '}' (125), so it holds no line
    // ends. As 61 is a prime, a lost or repeated block of a power-of-two size such as 4096 shifts
    // the pattern and shows in the comparison.
    for (std::size_t i = 0; i < body->size(); ++i) (*body)[i] = static_cast<char>('A' + i % 61);
    engine::TransmitBuffer buffer;
    buffer.Append("DATA\r\n");
    buffer.AppendShared(body, *body);
    buffer.Append("\r\n.\r\n");
    const std::string expected = "DATA\r\n" + *body + "\r\n.\r\n";

    int would_block = 0;
    bool failed = false;
    Registration watch;
    watch = loop.Watch(socket.Handle(), true, [&](Notification notification) {
        if (notification != Notification::Write) return;
        // A partial write counts as progress: Consume drops what was taken and the next Send gets
        // the rest. Of 20971531 bytes (6 + 20971520 + 5), a Send that takes 16384 would leave
        // 20955147.
        while (!buffer.Empty()) {
            TlsTransfer sent = session->Send(buffer.Pieces());
            if (sent.status == TlsStatus::Done) {
                buffer.Consume(sent.bytes);
                continue;
            }
            // Nothing is consumed here, so the next notification offers the same bytes again, as
            // OpenSSL requires of a retried write. WantRead is handled alike because a TLS write
            // may have to wait for incoming data.
            if (sent.status == TlsStatus::WantWrite || sent.status == TlsStatus::WantRead) {
                ++would_block;
                watch.RequestWrite();
            } else {
                failed = true;
            }
            return;
        }
    });
    // Starts as WantWrite to mean "not yet sent", which keeps the loop going after the buffer is
    // empty until Shutdown gives another answer.
    TlsStatus shutdown = TlsStatus::WantWrite;
    while ((!buffer.Empty() || shutdown == TlsStatus::WantWrite) && !failed &&
           loop.RunOnce(kWaitMs)) {
        // Once everything is taken, close_notify follows as soon as the socket has room.
        if (buffer.Empty()) {
            shutdown = session->Shutdown();
            if (shutdown == TlsStatus::WantWrite) watch.RequestWrite();
        }
    }
    // The handler refers to the session and the socket, both of which go away below while this
    // variable is still in scope, so the watch ends first.
    watch.Cancel();
    EXPECT_EQ(shutdown, TlsStatus::Done);
    ASSERT_FALSE(failed) << TlsFailureText(session->Failure());
    EXPECT_TRUE(buffer.Empty());
    EXPECT_GT(would_block, 0) << "the socket never filled, so no write was retried";

    session.reset();
    socket.Close();
    const TlsTestServer::Outcome& outcome = server.Finish();
    EXPECT_EQ(outcome.received.size(), expected.size());
    // A plain truth check keeps a mismatch from printing both 20 MiB texts; the size check before
    // it still shows how much is missing.
    EXPECT_TRUE(outcome.received == expected);
    EXPECT_TRUE(outcome.close_notify);
}

TEST_F(TlsSessions, APlainTextAnswerIsNamedWithItsFirstLine) {
    TlsServerOptions plain;
    plain.plain = true;
    // The second line is there to show that the failure's subject stops at the first line end and
    // leaves out the CR LF.
    plain.greeting = "220 plain.example ESMTP Service ready\r\n250 more\r\n";
    TlsTestServer server(plain);
    Socket socket = Connect(server.Port());
    std::unique_ptr<TlsSession> session = Open(socket, {"localhost", true, ""});
    ASSERT_TRUE(session);

    // Nothing is read before the first handshake step: what arrived is still in the socket.
    pollfd readable{socket.Handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, kWaitMs), 1);
    char peeked[4];
    // MSG_PEEK leaves the bytes in the socket, so the handshake below still meets the whole
    // greeting.
    ASSERT_EQ(::recv(socket.Handle(), peeked, sizeof peeked, MSG_PEEK), 4);
    EXPECT_EQ(std::string_view(peeked, 4), "220 ");

    // "220 " is no TLS record header, so OpenSSL gives up, and the session reports the line it
    // found in place of the library's reason.
    ASSERT_EQ(Handshake(*session, socket), TlsStatus::Failed);
    EXPECT_EQ(session->Failure(),
              (TlsFailure{TlsFailureKind::PlainText, "220 plain.example ESMTP Service ready", ""}));
    EXPECT_EQ(TlsFailureText(session->Failure()),
              "The server answered in plain text ('220 plain.example ESMTP Service ready').");
    // Only the start is compared, because how much of the greeting was read by the time of the
    // failure is left open.
    EXPECT_TRUE(session->FirstBytesReceived().starts_with("220 plain.example"));
}

TEST_F(TlsSessions, HandshakeFailuresGiveTheLibrarysReason) {
    TlsServerOptions old_protocol = Serving(ServerCertificate::RightName);
    // The client takes nothing older than TLS 1.2, so the two have no version in common. The
    // server answers with an alert, and the expected reason is OpenSSL's text for it.
    old_protocol.max_version = TLS1_1_VERSION;
    TlsServerOptions closing;
    // A bare end of stream has no library reason to pass on, so it has a kind of its own with both
    // texts empty.
    closing.close_at_once = true;
    struct Case {
        TlsServerOptions options;
        TlsFailure expected;
    };
    const Case cases[] = {
        {old_protocol, {TlsFailureKind::Handshake, "", "tlsv1 alert protocol version"}},
        {closing, {TlsFailureKind::ClosedInHandshake, "", ""}},
    };
    for (const Case& c : cases) {
        TlsTestServer server(c.options);
        Socket socket = Connect(server.Port());
        std::unique_ptr<TlsSession> session = Open(socket, {"localhost", true, ""});
        ASSERT_TRUE(session);
        EXPECT_EQ(Handshake(*session, socket), TlsStatus::Failed);
        EXPECT_EQ(session->Failure(), c.expected) << TlsFailureText(session->Failure());
        // Send must report a final status here; a waiting one would keep a caller's write loop
        // asking for notifications without end.
        EXPECT_EQ(session->Send(std::vector<std::string_view>{"x"}).status, TlsStatus::Failed);
    }
}

TEST_F(TlsSessions, TlsOneTwoIsTheOldestProtocolTaken) {
    struct Case {
        int server_max;
        TlsStatus expected;
        std::string protocol;
    };
    // The boundary from both sides: a server capped at 1.2 meets the client's minimum exactly, and
    // one capped at 1.1 is just below it.
    const Case cases[] = {
        {TLS1_2_VERSION, TlsStatus::Done, "TLSv1.2"},
        {TLS1_1_VERSION, TlsStatus::Failed, ""},
    };
    for (const Case& c : cases) {
        TlsServerOptions options = Serving(ServerCertificate::RightName);
        options.max_version = c.server_max;
        TlsTestServer server(options);
        Socket socket = Connect(server.Port());
        std::unique_ptr<TlsSession> session =
            Open(socket, {"localhost", true, authority->AuthorityFile()});
        ASSERT_TRUE(session);
        EXPECT_EQ(Handshake(*session, socket), c.expected) << c.protocol;
        if (c.expected == TlsStatus::Done) {
            EXPECT_EQ(session->Protocol(), c.protocol);
            EXPECT_EQ(session->Verification(), (TlsVerification{true, "localhost"}));
        }
    }
}

// The binding a -PLUS sign-in carries is the one the server finds for the same session:
// tls-exporter on TLS 1.3, which has no tls-unique, tls-unique on TLS 1.2.
TEST_F(TlsSessions, TheChannelBindingIsTheServersToo) {
    // Zero sets no upper limit, so the first pass runs on TLS 1.3 and the second on 1.2.
    for (int max_version : {0, TLS1_2_VERSION}) {
        SCOPED_TRACE(max_version);
        TlsServerOptions options = Serving(ServerCertificate::RightName);
        options.max_version = max_version;
        // Lets the Receive below, called without a limit, return at the server's end of stream.
        options.close_after_greeting = true;
        TlsTestServer server(options);
        Socket socket = Connect(server.Port());
        std::unique_ptr<TlsSession> session =
            Open(socket, {"localhost", true, authority->AuthorityFile()});
        ASSERT_TRUE(session);
        ASSERT_EQ(Handshake(*session, socket), TlsStatus::Done);
        Receive(*session, socket);
        // Read after the peer has closed: the binding belongs to the completed handshake and does
        // not need an open stream.
        ChannelBinding binding = session->Binding();
        const TlsTestServer::Outcome& seen = server.Finish();
        if (max_version == 0) {
            EXPECT_EQ(binding.type, ChannelBinding::Type::TlsExporter);
            EXPECT_EQ(binding.data, seen.exporter);
        } else {
            EXPECT_EQ(binding.type, ChannelBinding::Type::TlsUnique);
            EXPECT_EQ(binding.data, seen.unique);
        }
        // Two empty values would also compare equal above, so this makes sure there was something
        // to compare.
        EXPECT_FALSE(binding.data.empty());
    }
}

TEST_F(TlsSessions, ThePeersCloseNotifyEndsTheStream) {
    TlsServerOptions closing = Serving(ServerCertificate::RightName);
    closing.close_after_greeting = true;
    TlsTestServer server(closing);
    Socket socket = Connect(server.Port());
    std::unique_ptr<TlsSession> session = Open(socket, {"localhost", false, ""});
    ASSERT_TRUE(session);
    ASSERT_EQ(Handshake(*session, socket), TlsStatus::Done);
    EXPECT_EQ(Receive(*session, socket), "220 localhost ESMTP ready\r\n");
    char buffer[16];
    // Asking again after the end must give Closed and not WantRead, or a reader would wait for
    // data that cannot come.
    EXPECT_EQ(session->Receive(buffer).status, TlsStatus::Closed) << "and stays ended";
}

// A write to a peer that has gone fails, through the plain socket as through a session,
// without SIGPIPE: the process's disposition of it, the default here, stays as it was.
TEST_F(TlsSessions, AWriteToAPeerThatHasGoneFailsWithoutASignal) {
    struct sigaction fatal {};
    // The default action of SIGPIPE ends the process, so merely reaching the checks below shows
    // that no such signal was raised. It is set explicitly because the test program may have been
    // started with the signal ignored.
    fatal.sa_handler = SIG_DFL;
    struct sigaction saved {};
    ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &saved), 0);

    TlsServerOptions closing;
    closing.close_at_once = true;
    TlsTestServer server(closing);
    Socket socket = Connect(server.Port());
    // SetUp called this before the default was set above. Calling it again lets the final check
    // also show that Startup leaves the disposition alone.
    ASSERT_EQ(sockets.Startup(), 0);
    server.Finish();
    // The first write after the peer closed still leaves; the peer's reset fails a later one.
    const std::vector<std::string_view> noop{"NOOP\r\n"};
    // The reset arrives in its own time, so the write is repeated up to 1000 times, 1 ms apart,
    // until one gives a negative result.
    long sent = 0;
    for (int tries = 0; tries < 1000 && sent >= 0; ++tries) {
        sent = sockets.Send(socket.Handle(), noop);
        if (sent >= 0) ::usleep(1000);
    }
    ASSERT_LT(sent, 0);
    // On Linux a reset that follows the peer's end of stream is reported as EPIPE, not as
    // ECONNRESET.
    EXPECT_EQ(sockets.LastError(), EPIPE);

    std::unique_ptr<TlsSession> session = Open(socket, {"localhost", false, ""});
    ASSERT_TRUE(session);
    // The first step has to write the client's hello to the same dead socket. The reason is then
    // the system's error text, as the failure lies below TLS.
    EXPECT_EQ(session->Handshake(), TlsStatus::Failed) << "the hello cannot be written";
    EXPECT_EQ(session->Failure(), (TlsFailure{TlsFailureKind::Handshake, "", "Broken pipe"}));

    struct sigaction now {};
    // One call puts back the disposition from before the test and fetches the one in force until
    // now.
    ASSERT_EQ(::sigaction(SIGPIPE, &saved, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(TlsTexts, SummaryAndPlainTextLine) {
    EXPECT_EQ(TlsSummary("TLSv1.3", "TLS_AES_256_GCM_SHA384", {true, "mail.example.com"}),
              "TLS: TLSv1.3, TLS_AES_256_GCM_SHA384, certificate verified for mail.example.com");
    EXPECT_EQ(TlsSummary("TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256", {false, "hostname mismatch"}),
              "TLS: TLSv1.2, ECDHE-RSA-AES128-GCM-SHA256, certificate not verified: hostname "
              "mismatch");

    // The line is 124 characters without its CR LF, long enough to show the cut at 100.
    const std::string long_line = "220 " + std::string(120, 'x') + "\r\n";
    struct Case {
        std::string bytes;
        std::string line;
    };
    // A line ends at CR LF, at the end of the bytes or at 100 characters, and TLS records give no
    // line. The two records pass their length of 5 because the zero byte would otherwise end the
    // string early.
    const Case cases[] = {
        {"220 mx.example ESMTP\r\n250 ok\r\n", "220 mx.example ESMTP"},
        {"220 no line end yet", "220 no line end yet"},
        {long_line, long_line.substr(0, 100)},
        {std::string("\x16\x03\x03\x00\x7a", 5), ""},  // a handshake record
        {std::string("\x15\x03\x03\x00\x02", 5), ""},  // an alert record
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PlainTextLine(c.bytes), c.line) << c.bytes;
}

}  // namespace
}  // namespace tarvex::platform
