// The whole dialogue of a Mailer with a server that answers whatever the fuzzer chooses, its
// bytes cut wherever the fuzzer chooses, the socket taking as much as the fuzzer allows.
// Driven only through the Mailer's members and the fake platform: every send ends in exactly
// one OnFinish, after which nothing is registered and the object is no longer busy, and no
// NUL from a setting reaches the server.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "support/recording_sink.h"

using namespace tarvex;
using automation::Variant;
using platform::Notification;

namespace {

const char* const kFileLists[] = {"", "/fuzz/a.txt", "/fuzz/a.txt;/fuzz/b.png", "/fuzz/none"};

// The settings of the first send, from the first bytes of the input.
void Configure(automation::Mailer& mailer, fuzz::FuzzInput& input) {
    std::uint8_t flags = input.Byte();
    mailer.Server("127.0.0.1");
    mailer.FromEmail(Variant(std::string("me@example.org") + std::string(input.Text(8))));
    std::string to = "you@example.org";
    if (flags & 1) to += "*other@example.org";
    to += input.Text(8);
    mailer.ToEmail(Variant(to));
    mailer.Subject(Variant(input.Text(16)));
    if (flags & 2) {
        mailer.UserName(Variant("user"));
        mailer.Password(Variant("secret"));
    }
    mailer.BypassPassword(Variant(static_cast<bool>(flags & 4)));
    mailer.PlainText(Variant(static_cast<bool>(flags & 8)));
    mailer.Verbose(Variant(static_cast<bool>(flags & 16)));
    Variant body(std::string("Hello"));
    Variant files{std::string(kFileLists[(flags >> 5) % 4])};
    mailer.PrepareEmail(body, files);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    fuzz::FuzzPlatform platform;
    testing::FakeSocketLayer& sockets = platform.fakes.fake_sockets;
    testing::FakeMessageLoop& loop = platform.fakes.fake_loop;
    {
        automation::Runtime runtime(platform.set);
        std::optional<automation::AutomationError> error;
        std::shared_ptr<automation::Mailer> mailer = automation::Mailer::Create(runtime, error);
        FUZZ_CHECK(mailer != nullptr);
        auto sink = testing::RecordingSink::On(*mailer);
        Configure(*mailer, input);

        std::size_t sends = 1;
        mailer->Send();
        auto check = [&] {
            FUZZ_CHECK(sink->finishes.size() <= sends);
            FUZZ_CHECK(sink->finishes.size() + 1 >= sends);
            bool finished = sink->finishes.size() == sends;
            FUZZ_CHECK(finished != mailer->Busy());
            if (finished) FUZZ_CHECK(!loop.HasWatches());
        };
        check();

        while (!input.Empty()) {
            std::uint8_t op = input.Byte();
            switch (op % 8) {
                case 0:  // the socket takes a little, nothing, or everything
                    sockets.send_limit = op >= 0x80 ? -1 : op / 8;
                    break;
                case 1:
                    loop.Deliver(Notification::Write);
                    break;
                case 2:  // a new send once the last one has its outcome
                    if (!mailer->Busy() && sends < 4) {
                        ++sends;
                        mailer->Send();
                    }
                    break;
                default: {  // the server's next bytes, received in one piece
                    std::string_view bytes = input.Text(op >= 0x80 ? 2048 : 96);
                    if (bytes.empty()) break;
                    sockets.incoming.emplace_back(bytes);
                    loop.Deliver(Notification::Read);
                    break;
                }
            }
            check();
        }
        // The server says what it still has to say, then closes the connection.
        for (int i = 0; i < 10000 && loop.Deliver(Notification::Read); ++i) {
        }
        check();
        if (std::getenv("TARVEX_FUZZ_TRACE")) {
            for (const std::string& talk : sink->talk) std::fprintf(stderr, "%s", talk.c_str());
            for (const auto& finish : sink->finishes) {
                std::fprintf(stderr, "OnFinish(%d, \"%s\")\n", finish.success,
                             finish.error.c_str());
            }
        }
        FUZZ_CHECK(sink->finishes.size() == sends);
        FUZZ_CHECK(!mailer->Busy());
        FUZZ_CHECK(!loop.HasWatches());
        FUZZ_CHECK(sockets.sent.find('\0') == std::string::npos);
        mailer->Terminate();
    }
    FUZZ_CHECK(!loop.HasWatches());
    return 0;
}
