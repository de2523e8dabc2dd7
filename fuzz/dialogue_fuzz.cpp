// The whole dialogue of a Mailer with a server that answers whatever the fuzzer chooses, its
// bytes cut wherever the fuzzer chooses, the socket taking as much as the fuzzer allows.
// Driven only through the Mailer's members and the fake platform: every send ends in exactly
// one OnFinish, after which nothing is registered and the object is no longer busy; what the
// server receives has CR LF line ends, no NUL and one end of data, after which only QUIT
// follows; and the traffic shown to the script never shows the password.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "engine/engine.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_platform.h"
#include "support/recording_sink.h"

using namespace tarvex;
using automation::Variant;
using platform::Notification;

namespace {

const char* const kFileLists[] = {"", "/fuzz/a.txt", "/fuzz/a.txt;/fuzz/b.png", "/fuzz/none"};

// The settings of the first send, from the first bytes of the input; true when the connection
// is kept open after a send, for the next to go on.
bool Configure(automation::Mailer& mailer, fuzz::FuzzInput& input) {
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
    // The body's bytes are the caller's to choose; a NUL among them stays inside the data.
    std::string text(input.Text(256));
    std::erase(text, '\0');
    Variant body(text.empty() ? std::string("Hello") : text);
    Variant files{std::string(kFileLists[(flags >> 5) % 4])};
    mailer.PrepareEmail(body, files);
    const bool keep_open = (flags & 128) != 0;
    if (keep_open) {
        std::vector<Variant> args{Variant(std::int32_t{30})};
        Variant result;
        auto id = mailer.IdOfName("KeepOpen");
        FUZZ_CHECK(id.has_value());
        FUZZ_CHECK(!mailer.Invoke(*id, automation::MemberKind::PropertyPut, args, result));
    }
    return keep_open;
}

// The bytes one send wrote.
void CheckWire(std::string_view sent, bool in_line) {
    FUZZ_CHECK(sent.find('\0') == std::string_view::npos);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] == '\n') FUZZ_CHECK(i > 0 && sent[i - 1] == '\r');
        // A send cut short can stop between CR and LF.
        if (sent[i] == '\r' && i + 1 < sent.size()) FUZZ_CHECK(sent[i + 1] == '\n');
    }
    // Sends in line put the next one's commands behind the end of the data.
    std::size_t data = sent.find("\r\nDATA\r\n");
    if (data == std::string_view::npos || in_line) return;
    std::size_t end = sent.find("\r\n.\r\n", data + 6);
    if (end == std::string_view::npos) return;
    std::string_view after = sent.substr(end + 5);
    FUZZ_CHECK(std::string_view("QUIT\r\n").starts_with(after));
}

// What the script is shown of its own commands masks the credentials.
void CheckTalk(const std::vector<std::string>& talk) {
    for (const std::string& item : talk) {
        if (item.starts_with("OUT:")) FUZZ_CHECK(item.find("c2VjcmV0") == std::string::npos);
    }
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
        const bool keep_open = Configure(*mailer, input);

        std::size_t sends = 1;
        std::size_t mark = 0;  // where the current send's bytes begin
        mailer->Send();
        // Whether a send went behind another on its connection: several are then under way,
        // and the object is busy only until the first of them ends.
        bool in_line = false;
        auto check = [&] {
            FUZZ_CHECK(sink->finishes.size() <= sends);
            bool finished = sink->finishes.size() == sends;
            if (!in_line) {
                FUZZ_CHECK(sink->finishes.size() + 1 >= sends);
                FUZZ_CHECK(finished != mailer->Busy());
            } else if (finished) {
                FUZZ_CHECK(!mailer->Busy());
            }
            // A connection kept open stays watched, with its timer, until it goes.
            if (finished && !keep_open) FUZZ_CHECK(!loop.HasWatches());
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
                case 2:  // a new send once the last one has its outcome, or behind it
                    if (op >= 0x80 && keep_open) {
                        std::shared_ptr<engine::Engine> engine = runtime.AcquireEngine();
                        engine->SetSendsInLine(true);
                        if (sends < 6 && engine->TakesNextInLine()) {
                            in_line = true;
                            ++sends;
                            mailer->Send();
                        }
                        break;
                    }
                    if (!mailer->Busy() && sends < 4) {
                        CheckWire(std::string_view(sockets.sent).substr(mark), in_line);
                        mark = sockets.sent.size();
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
        // The server says what it still has to say, then closes the connection; the socket
        // stays writable meanwhile.
        sockets.send_limit = -1;
        for (int i = 0; i < 10000 && loop.Deliver(Notification::Write); ++i) {
            loop.Deliver(Notification::Read);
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
        if (!keep_open) FUZZ_CHECK(!loop.HasWatches());
        CheckWire(std::string_view(sockets.sent).substr(mark), in_line);
        CheckTalk(sink->talk);
        mailer->Terminate();
        // A kept connection's QUIT has gone; the server answers it or closes.
        for (int i = 0; i < 100 && loop.HasWatches(); ++i) {
            if (!loop.Deliver(Notification::Write) && !loop.Deliver(Notification::Read)) break;
        }
    }
    FUZZ_CHECK(!loop.HasWatches());
    return 0;
}
