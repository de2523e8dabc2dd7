// Whole-process sending benchmarks against a local discarding SMTP server; bench/send_bench.py
// starts the server, runs this program and Python's smtplib against the same server.
//
// Environment: TARVEX_BENCH_PORT (the SMTP sink), TARVEX_BENCH_RAW_PORT (reads raw bytes to
// the end and answers "OK"), TARVEX_BENCH_MIB (attachment size, default 50).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "engine/engine.h"
#include "outcome/outcome.h"
#include "platform/platform.h"

namespace {

using namespace tarvex;

// Only an unset variable gives the fallback: one that is set but does not start with a number
// counts as 0, which is what atoi makes of it.
int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

// The send checks ask whether the machine is online; a loopback benchmark does not care.
class Online final : public platform::ConnectionProbe {
  public:
    platform::ConnectionState Query() override { return {true, false}; }
};

// Keeps the result of a send where SendOnce can read it between turns of the event loop; done is
// set on failure as well as success, so either ends the wait.
struct Outcome : engine::EngineEvents {
    void Finished(const outcome::SendOutcome& outcome) override {
        done = true;
        ok = outcome.Succeeded();
        text = outcome::Text(outcome);
    }
    bool done = false;
    bool ok = false;
    std::string text;
};

// One engine on the real platform, sending to the sink.
class Sender {
  public:
    Sender() {
        (void)m_engine->StartUp();
        engine::Settings& settings = m_engine->NextSettings();
        settings.server = "127.0.0.1";
        // Read as each Sender is built, so the sink must be listening and its port be in the
        // environment before the benchmark starts.
        settings.port = EnvInt("TARVEX_BENCH_PORT", 25);
        settings.sender = "bench@example.org";
        settings.recipients.SetAddresses("sink@example.org");
        settings.subject = "Benchmark";
        settings.bypass_password = true;
    }

    engine::Engine& Engine() { return *m_engine; }

    // Runs one send to its end on the calling thread by turning the event loop itself. On false
    // the state is already marked as skipped with the reason, and the caller must leave its
    // benchmark loop.
    bool SendOnce(benchmark::State& state) {
        // Assigned in place, since m_binding ties the engine to this very object. Without the
        // reset, done would still be true from the send before and the loop below would not run at
        // all.
        m_outcome = Outcome{};
        if (Expected<void, outcome::SendOutcome> begun = m_engine->Send(); !begun) {
            state.SkipWithError(("connect: " + outcome::Text(begun.error())).c_str());
            return false;
        }
        // A loop that returns false before Finished is heard also ends the wait; ok is then still
        // false, so the send counts as failed.
        while (!m_outcome.done && m_platform.loop.RunOnce(-1)) {
        }
        if (!m_outcome.ok) {
            state.SkipWithError(("send: " + m_outcome.text).c_str());
            return false;
        }
        return true;
    }

  private:
    // The order of these members matters: the platform is put together from m_real and m_online,
    // the engine is created on it, and the binding needs both engine and outcome. Destruction runs
    // backwards, so the binding goes first.
    platform::Platform& m_real = platform::LinuxPlatform();
    Online m_online;
    platform::Platform m_platform{m_real.sockets,  m_real.loop,  m_online,     m_real.os,
                                  m_real.files,    m_real.clock, m_real.guids, m_real.mime,
                                  m_real.identity, m_real.tls,   m_real.hmac,  m_real.idna,
                                  m_real.sasl};
    std::shared_ptr<engine::Engine> m_engine = engine::Engine::Create(m_platform);
    Outcome m_outcome;
    engine::Binding m_binding = m_engine->Bind(m_outcome);
};

std::string AttachmentPath();

std::string AttachmentPath() {
    // Built on the first call and shared afterwards, so both attachment benchmarks use one file;
    // the process id in the name keeps runs side by side apart.
    static const std::string path = [] {
        std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("tarvex_bench_" + std::to_string(::getpid()) + ".bin");
        // The shift turns MiB into bytes: 50 becomes 52,428,800. That is a multiple of 8, so the
        // loop of 8-byte words leaves no remainder.
        std::string bytes(static_cast<std::size_t>(EnvInt("TARVEX_BENCH_MIB", 50)) << 20, '\0');
        // The fixed seed gives the same bytes in each run, which keeps results comparable.
        std::mt19937_64 random(1);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(file, std::ios::binary) << bytes;
        std::atexit([] { std::filesystem::remove(AttachmentPath()); });
        return file.string();
    }();
    return path;
}

void BM_SendLargeAttachment(benchmark::State& state) {
    Sender sender;
    std::string path = AttachmentPath();
    // Preparing stays outside the timed loop, so the figures cover connecting and sending alone.
    sender.Engine().Prepare("The file is attached.", path);
    // The size of the prepared part, not of the file on disk, is what the throughput is reckoned
    // from.
    std::size_t bytes = sender.Engine().CurrentSettings().prepared->file_parts.at(1).Bytes().size();
    for (auto _ : state) {
        if (!sender.SendOnce(state)) return;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["wire_bytes"] = static_cast<double>(bytes);
}

// The same bytes over a plain blocking TCP connection, for the ratio.
void BM_RawTcpCopy(benchmark::State& state) {
    // Never sends: it only prepares the same part as BM_SendLargeAttachment, so that both
    // benchmarks move equal content.
    Sender sender;
    std::string path = AttachmentPath();
    sender.Engine().Prepare("The file is attached.", path);
    const std::string& bytes = sender.Engine().CurrentSettings().prepared->file_parts.at(1).Bytes();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(EnvInt("TARVEX_BENCH_RAW_PORT", 9)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            state.SkipWithError("raw connect failed");
            return;
        }
        std::size_t sent = 0;
        // A blocking send may still take fewer bytes than offered, so each turn goes on from where
        // the last one stopped.
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char reply[2];
        // Reads until the peer closes, so that the time includes the sink taking in the data and
        // not just the copy into the kernel's send buffer.
        while (::recv(fd, reply, sizeof reply, 0) > 0) {
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// About 1 KB of text, a new connection for each message.
void BM_SendSmallMessages(benchmark::State& state) {
    Sender sender;
    // The 56-byte line is added whole until 1000 bytes are reached: 18 times, 1008 bytes.
    std::string body;
    while (body.size() < 1000) body += "A line of an ordinary short message, for the benchmark.\n";
    sender.Engine().Prepare(body, "");
    for (auto _ : state) {
        if (!sender.SendOnce(state)) return;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Real time is what counts in all three: waiting for the sink uses hardly any processor time, and
// rates based on that would come out far too high.
BENCHMARK(BM_SendLargeAttachment)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_RawTcpCopy)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SendSmallMessages)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

}  // namespace
