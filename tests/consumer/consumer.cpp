// A program of someone else's, built against tarvex as a user gets it: the public headers and
// the library, nothing of the engine. It writes a test file and runs a send that cannot reach
// a server, so it needs no network.
#include <tarvex/mailer.h>
#include <tarvex/platform/platform.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using tarvex::automation::Variant;

namespace {

struct Events final : tarvex::automation::EventSink {
    void Invoke(const tarvex::automation::MemberInfo& event, std::vector<Variant>& args) override {
        if (event.name == "OnFinish") {
            finished = true;
            success = *args[0].Get<bool>();
        }
    }
    bool finished = false;
    bool success = false;
};

int Fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return Fail("usage: consumer FOLDER");
    tarvex::platform::Platform& os = tarvex::platform::LinuxPlatform();
    tarvex::automation::Runtime runtime(os);
    std::optional<tarvex::automation::AutomationError> refused;
    std::shared_ptr<tarvex::automation::Mailer> mailer =
        tarvex::automation::Mailer::Create(runtime, refused);
    if (!mailer) return Fail("the Mailer was refused");
    auto events = std::make_shared<Events>();
    mailer->Events().Advise(events);

    mailer->PlainText(Variant(false));
    mailer->Subject(Variant("From a consumer"));
    mailer->TestPathFolder(Variant(std::string(argv[1])));
    Variant body("<p>Hello</p>"), files("");
    mailer->PrepareEmail(body, files);
    Variant error_info;
    if (mailer->SendTest(error_info) != 0) return Fail("SendTest failed");
    if (!std::filesystem::exists(std::filesystem::path(argv[1]) / "TestEmail.eml")) {
        return Fail("no TestEmail.eml");
    }

    // Through the dispatch interface, as a script would: a send to a port where nobody listens.
    std::vector<Variant> args{Variant("127.0.0.1")};
    Variant result;
    if (mailer->Invoke(*mailer->IdOfName("Server"), tarvex::automation::MemberKind::PropertyPut,
                       args, result)) {
        return Fail("Server was refused");
    }
    mailer->Port(Variant(1));
    mailer->FromEmail(Variant("me@example.org"));
    mailer->ToEmail(Variant("you@example.org"));
    mailer->Send();
    for (int i = 0; i < 50 && !events->finished; ++i) os.loop.RunOnce(100);
    if (!events->finished || events->success) return Fail("the send did not fail as it should");
    mailer->Terminate();
    std::puts("consumer: ok");
    return 0;
}
