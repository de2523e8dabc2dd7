// `serve`'s request handling: any lines a client may write, one request per line, on a
// runtime over fake services, with a fake server answering the sends they start. Every
// message written is one JSON-RPC object, and releasing the session leaves no object and
// nothing watched.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "automation/runtime.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "host/rpc_session.h"

using namespace tarvex;

namespace {

class CheckingOutput final : public host::MessageOutput {
  public:
    bool Write(std::string message) override {
        if (std::getenv("TARVEX_FUZZ_TRACE")) std::fprintf(stderr, "%s\n", message.c_str());
        FUZZ_CHECK(message.find('\n') == std::string::npos);
        host::Json parsed = host::Json::parse(message, nullptr, false);
        FUZZ_CHECK(!parsed.is_discarded());
        FUZZ_CHECK(parsed.is_object());
        FUZZ_CHECK(parsed.value("jsonrpc", "") == "2.0");
        ++written;
        return written < close_after;
    }
    int written = 0;
    int close_after = 1 << 30;
};

// A line that begins with this carries what the server sends next, not a request; inside it
// kLineFeed stands for the line feed that would end the line.
constexpr char kServerBytes = '\x01';
constexpr char kLineFeed = '\x02';

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    fuzz::FuzzPlatform platform;
    CheckingOutput output;
    std::uint8_t close = input.Byte();
    if (close >= 0xF0) output.close_after = close - 0xF0;
    {
        automation::Runtime runtime(platform.set);
        host::Session session(runtime, output);
        while (!input.Empty()) {
            std::string_view line = input.Until('\n');
            if (line.starts_with(kServerBytes)) {
                // The server's bytes for a running send; its events are written as they come.
                std::string bytes(line.substr(1));
                std::replace(bytes.begin(), bytes.end(), kLineFeed, '\n');
                platform.fakes.fake_sockets.incoming.push_back(std::move(bytes));
                platform.fakes.fake_loop.Deliver(platform::Notification::Read);
            } else {
                session.HandleLine(line);
            }
            if (output.written >= output.close_after) FUZZ_CHECK(session.OutputClosed());
        }
        session.ReleaseAll();
        FUZZ_CHECK(session.LiveObjects() == 0);
    }
    FUZZ_CHECK(!platform.fakes.fake_loop.HasWatches());
    return 0;
}
