#pragma once

// Fakes at the platform interface, for what a real peer or machine cannot be made to do.
// FakePlatform starts out as this machine's real services with fake system queries; each
// service can be swapped for a fake one.

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/gsasl_sasl.h"
#include "platform/linux.h"
#include "platform/openssl_tls.h"
#include "platform/platform.h"
#include "support/fake_tls.h"

namespace tarvex::testing {

class FakeConnectionProbe final : public platform::ConnectionProbe {
  public:
    platform::ConnectionState Query() override { return state; }
    platform::ConnectionState state{true, false};
};

class FakeOsVersion final : public platform::OsVersion {
  public:
    std::optional<int> Major() override { return major; }
    std::optional<int> major = 5;
};

class FixedClock final : public platform::Clock {
  public:
    std::optional<platform::UtcTime> NowUtc() override { return time; }
    std::optional<platform::UtcTime> time = platform::UtcTime{2026, 12, 22, 2, 9, 5, 7};
};

class SequenceGuids final : public platform::GuidSource {
  public:
    std::optional<platform::Guid> NewGuid() override;
    bool fail = false;
    std::uint8_t next = 0;
};

// A keyed hash that records what it is asked and answers with its digest.
class RecordingHmac final : public platform::Hmac {
  public:
    platform::Sha256Digest Sha256(std::string_view key, std::string_view data) override {
        asked.emplace_back(key, data);
        return digest;
    }
    platform::Sha256Digest digest{};
    std::vector<std::pair<std::string, std::string>> asked;  // key and data of each call
};

// A domain converter that answers from a table and refuses every other domain.
class TableIdna final : public platform::IdnaConverter {
  public:
    Expected<std::string, std::string> ToAscii(std::string_view domain) override;
    std::map<std::string, std::string, std::less<>> table;
    std::string refusal = "not in the table";
    std::vector<std::string> asked;
};

// How this machine names itself: no qualified host name, so EHLO shows the local address.
class FakeLocalIdentity final : public platform::LocalIdentity {
  public:
    std::string HostName() override { return host_name; }
    std::optional<platform::IpAddress> LocalAddress(platform::SocketHandle) override {
        return local_address;
    }
    std::string host_name = "tarvex-test";
    std::optional<platform::IpAddress> local_address = platform::IpAddress::FromV4(0x0100007Fu);
};

// The far end of a fake connection. With one in place the fake socket layer hands it every
// byte a send accepts and asks it for every receive, instead of using `incoming`.
class FakePeer {
  public:
    virtual ~FakePeer() = default;
    // A connect succeeded: a new conversation begins.
    virtual void Connected() = 0;
    // The bytes one send accepted, in order.
    virtual void Take(std::string_view bytes) = 0;
    // One receive: the bytes copied, 0 for the end of the stream, or -1 with error set.
    virtual long Give(std::span<char> buffer, int& error) = 0;
    // Whether bytes wait for the client, not counting the end of the stream.
    virtual bool Waiting() const = 0;
};

// A socket layer that records what the engine asks of it and answers from settings.
class FakeSocketLayer final : public platform::SocketLayer {
  public:
    int Startup() override {
        ++startups;
        return startup_error;
    }
    void Cleanup() override { ++cleanups; }
    platform::SocketHandle OpenStream(platform::IpAddress::Family family) override;
    std::uint32_t ParseAddress(std::string_view text) override { return real.ParseAddress(text); }
    // The fake resolver: every name has the addresses of lookup_result.
    std::vector<platform::IpAddress> LookUp(std::string_view name) override {
        lookups.emplace_back(name);
        return lookup_result;
    }
    int Connect(platform::SocketHandle socket, const platform::IpAddress& address,
                std::uint16_t port) override;
    long Send(platform::SocketHandle socket, std::span<const std::string_view> pieces) override;
    long Receive(platform::SocketHandle socket, std::span<char> buffer) override;
    bool Waiting(platform::SocketHandle) override {
        return peer ? peer->Waiting() : !incoming.empty() && !incoming.front().empty();
    }
    void HoldBack(platform::SocketHandle, bool hold) override { holds.push_back(hold); }
    void Close(platform::SocketHandle socket) override { closed.push_back(socket); }
    int LastError() const override { return last_error; }
    int WouldBlockError() const override { return 11; }
    int InProgressError() const override { return 115; }
    int ConnectResult(platform::SocketHandle socket) override;

    int startup_error = 0;
    int open_error = 0;            // nonzero: OpenStream fails with it
    int connect_error = 0;         // nonzero: Connect fails with it
    bool connect_pending = false;  // Connect goes on
    int connect_result = 0;        // how a pending connect stands: 0 connected, 115 going on
    std::vector<platform::IpAddress> lookup_result;
    // Addresses that do not answer: a connect to one goes on (the first ConnectResult says so),
    // then ends with the error given (115: it never ends). Any other address answers as the
    // settings above say.
    std::vector<std::pair<platform::IpAddress, int>> unanswered;
    // Addresses whose connect fails at once with the error given.
    std::vector<std::pair<platform::IpAddress, int>> refusing;
    std::vector<platform::IpAddress::Family> families;  // of each OpenStream, in order
    // Each Send takes at most this many bytes (all when negative); 0 means would-block.
    long send_limit = -1;
    int send_error = 0;                // nonzero: Send fails with it
    int receive_error = 0;             // nonzero: Receive fails with it
    std::deque<std::string> incoming;  // one element per Receive; empty: peer closed
    FakePeer* peer = nullptr;          // when set, the other end of every connection

    // Connects, sends and receives are counted together from 0; the one numbered fail_at and
    // every later one fail, with ECONNREFUSED, EPIPE or ECONNRESET as a real socket would.
    // `failed` tells which kind failed first.
    enum class Operation { Connect, Send, Receive };
    std::optional<int> fail_at;
    int operations = 0;
    std::optional<Operation> failed;

    int startups = 0;
    int cleanups = 0;
    int last_error = 0;
    platform::SocketHandle next_handle = 7;
    std::vector<std::string> lookups;
    struct ConnectCall {
        platform::IpAddress address;
        std::uint16_t port;
        platform::SocketHandle socket = platform::kNoSocket;
        int results = 0;  // ConnectResult calls for it
    };
    std::vector<ConnectCall> connects;
    std::vector<platform::SocketHandle> closed;
    std::vector<bool> holds;
    std::string sent;
    int send_calls = 0;
    // Where the first byte of each piece offered to Send lived, in order.
    std::vector<const char*> offered;

  private:
    // Whether this operation is the one to fail; its error number is then the last error.
    bool FailsNow(Operation operation);
    // The error an unanswered address's connect ends with; nothing for any other address.
    std::optional<int> Unanswered(const platform::IpAddress& address) const;
    std::optional<int> Refusing(const platform::IpAddress& address) const;

    platform::LinuxSocketLayer real;
};

// A message loop that delivers only what a test tells it to.
class FakeMessageLoop final : public platform::MessageLoop {
  public:
    platform::Registration Watch(int fd, bool want_write, Handler handler) override;
    platform::Registration After(int delay_ms, std::function<void()> fire) override;
    bool RunOnce(int) override { return false; }
    bool HasWatches() const override { return !watches.empty() || !timers.empty(); }
    int LastError() const override { return 9; }

    // Delivers a notification to the newest watch; false when there is none.
    bool Deliver(platform::Notification notification);
    // Moves the loop's clock on and fires the timers that are then due, oldest due first.
    void Elapse(int ms);

    struct PendingTimer {
        long long due_ms;
        std::function<void()> fire;
    };
    std::map<std::uint64_t, PendingTimer> timers;
    long long now_ms = 0;

    struct Entry {
        int fd;
        bool want_write;
        Handler handler;
    };
    std::map<std::uint64_t, Entry> watches;
    bool refuse = false;
    int write_requests = 0;

  protected:
    void Unwatch(std::uint64_t id) override {
        watches.erase(id);
        timers.erase(id);
    }
    void RequestWrite(std::uint64_t id) override;

  private:
    std::uint64_t m_next = 1;
};

// This machine's files, every call passed on: a fake with one fault overrides the calls it
// changes and leaves the rest to the real ones.
class RealFiles : public platform::FileSystem {
  public:
    std::optional<platform::FileAttributes> Attributes(const std::string& path) override {
        return real.Attributes(path);
    }
    std::optional<platform::FileError> SetNormal(const std::string& path) override {
        return real.SetNormal(path);
    }
    std::optional<platform::FileError> Delete(const std::string& path) override {
        return real.Delete(path);
    }
    std::optional<platform::FileError> WriteNewFrom(const std::string& path, std::uint64_t total,
                                                    const NextPiece& next) override {
        return real.WriteNewFrom(path, total, next);
    }
    std::optional<std::string> ReadAll(const std::string& path) override {
        return real.ReadAll(path);
    }
    std::shared_ptr<const platform::OpenFile> Open(const std::string& path) override {
        return real.Open(path);
    }

  protected:
    platform::LinuxFileSystem real;
};

// This machine's files, with one fault a real file cannot be made to show on cue: reads of the
// byte at `fail_at` come up short there, as where a file shrank or a disk failed under the
// reader, while reads wholly before or after it succeed.
class ShortReadFiles final : public RealFiles {
  public:
    std::shared_ptr<const platform::OpenFile> Open(const std::string& path) override;

    std::optional<std::uint64_t> fail_at;
};

// This machine's files, read as slowly as a busy disk reads them when read_delay is set: each
// read of an open file waits that long first, so that a transfer outruns the reading.
class SlowReadFiles final : public RealFiles {
  public:
    std::shared_ptr<const platform::OpenFile> Open(const std::string& path) override;

    std::chrono::microseconds read_delay{0};
};

// SASL clients that answer by rote, for transcripts a random nonce would spoil: each challenge
// gets the next of the responses (Base64), and the client is complete once they are used up. A
// challenge equal to failing_challenge fails with failure_text instead. It records the clients
// asked for and every challenge.
class FakeSaslService final : public platform::SaslService {
  public:
    bool Supports(std::string_view mechanism) override {
        for (const std::string& name : supported) {
            if (name == mechanism) return true;
        }
        return false;
    }
    Expected<std::unique_ptr<platform::SaslClient>, std::string> Start(
        std::string_view mechanism, const platform::SaslCredentials& credentials) override {
        started.emplace_back(mechanism);
        given.push_back(credentials);
        return std::unique_ptr<platform::SaslClient>(std::make_unique<Client>(*this));
    }

    std::vector<std::string> supported{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "SCRAM-SHA-1-PLUS",
                                       "SCRAM-SHA-1", "CRAM-MD5"};
    // "client-first", "client-final", and the empty answer to the server's last word.
    std::vector<std::string> responses{"Y2xpZW50LWZpcnN0", "Y2xpZW50LWZpbmFs", ""};
    std::string failing_challenge = "dj1iYWQ=";  // "v=bad"
    std::string failure_text = "the server's signature does not match";

    std::vector<std::string> started;
    std::vector<platform::SaslCredentials> given;
    std::vector<std::string> challenges;

  private:
    class Client final : public platform::SaslClient {
      public:
        explicit Client(FakeSaslService& service) : m_service(service) {}
        Expected<std::string, std::string> Answer(std::string_view challenge) override {
            m_service.challenges.emplace_back(challenge);
            if (challenge == m_service.failing_challenge) {
                return Unexpected(m_service.failure_text);
            }
            if (m_next >= m_service.responses.size()) return Unexpected(std::string("no more"));
            return m_service.responses[m_next++];
        }
        bool Complete() const override { return m_next >= m_service.responses.size(); }

      private:
        FakeSaslService& m_service;
        std::size_t m_next = 0;
    };
};

// Every service in one place; `platform` hands them to the code under test.
struct FakePlatform {
    platform::LinuxSocketLayer real_sockets;
    platform::PollMessageLoop real_loop;
    SlowReadFiles real_files;
    platform::MimeTypesFile real_mime;
    FakeSocketLayer fake_sockets;
    FakeMessageLoop fake_loop;
    FakeConnectionProbe connection;
    FakeOsVersion os;
    FixedClock clock;
    SequenceGuids guids;
    FakeLocalIdentity fake_identity;
    platform::LocalIdentity& identity = platform::LinuxLocalIdentity();
    platform::OpenSslTlsService real_tls;
    // Pure computations: the real ones serve every test; a test swaps in a fake to see them.
    platform::OpenSslHmac real_hmac;
    platform::Idn2Converter real_idna;
    platform::GsaslService real_sasl;
    FakeSaslService fake_sasl;
    // Its sessions pass the bytes through the fake sockets unchanged.
    FakeTlsService fake_tls{fake_sockets};

    // Real sockets and the real loop, fake system queries.
    platform::Platform Real() {
        return {real_sockets, real_loop, connection, os,        real_files, clock,    guids,
                real_mime,    identity,  real_tls,   real_hmac, real_idna,  real_sasl};
    }
    // Fake sockets and a fake loop as well, and a fixed local identity: a fake socket has no
    // local address to ask the system for.
    platform::Platform Fake() {
        return {fake_sockets, fake_loop,     connection, os,        real_files, clock,    guids,
                real_mime,    fake_identity, fake_tls,   real_hmac, real_idna,  fake_sasl};
    }
};

}  // namespace tarvex::testing
