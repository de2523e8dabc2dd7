#pragma once

// A Mailer in a run time on fake sockets and a fake loop, talking to a scripted peer, with
// the settings every send check asks for. Everything goes through the public surface.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "support/fake_platform.h"
#include "support/ready_mailer.h"
#include "support/recording_sink.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {

class PeerSend {
  public:
    explicit PeerSend(PeerScript script = {}) : peer(std::move(script)) {
        fakes.fake_sockets.peer = &peer;
        std::optional<automation::AutomationError> error;
        mailer = automation::Mailer::Create(runtime, error);
        events = RecordingSink::On(*mailer);
        ReadyMailer(*mailer);
    }

    void Prepare(const std::string& body, const std::string& files = "") {
        PrepareBody(*mailer, body, files);
    }

    // Puts a property by its public name, as a script would; false when it is refused.
    bool Put(std::string_view name, automation::Variant value) {
        return !PutProperty(*mailer, name, std::move(value));
    }

    // Sends and pumps the loop until the outcome. A send that ends without exactly one
    // outcome, or leaves anything registered in the loop, fails the test.
    RecordingSink::Finish Send() {
        return Await([this] { mailer->Send(); });
    }

    // The same for SendMessage with a message built by the test.
    RecordingSink::Finish SendMessage(const std::string& message) {
        return Await([this, &message] {
            automation::Variant text(message);
            mailer->SendMessage(text);
        });
    }

    FakePlatform fakes;
    platform::Platform set = fakes.Fake();
    automation::Runtime runtime{set};
    ScriptedPeer peer;
    std::shared_ptr<automation::Mailer> mailer;
    std::shared_ptr<RecordingSink> events;

  private:
    template <typename Begin>
    RecordingSink::Finish Await(Begin begin) {
        std::size_t before = events->finishes.size();
        begin();
        Pump(fakes.fake_loop, peer, [&] { return events->finishes.size() > before; });
        EXPECT_EQ(events->finishes.size(), before + 1) << "exactly one outcome per send";
        EXPECT_FALSE(fakes.fake_loop.HasWatches()) << "nothing stays registered";
        if (events->finishes.size() <= before) return {false, "(no outcome)"};
        return events->finishes[before];
    }
};

}  // namespace tarvex::testing
