#pragma once

// A Mailer in a run time with the settings every send check asks for, driven through the
// public surface, that sends either to a scripted peer on fake sockets and a fake loop or,
// on this machine's real sockets and message loop, to a server on 127.0.0.1. The system
// queries stay fakes either way, so the send checks pass anywhere.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "engine/engine.h"
#include "support/fake_platform.h"
#include "support/ready_mailer.h"
#include "support/recording_sink.h"
#include "support/scripted_peer.h"

namespace tarvex::testing {

// Asks a ReadySend for the real sockets and loop.
struct OnRealSockets {};
inline constexpr OnRealSockets kRealSockets{};

class ReadySend {
  public:
    explicit ReadySend(PeerScript script = {}) : set(fakes.Fake()), peer(std::move(script)) {
        fakes.fake_sockets.peer = &peer;
        Make();
    }
    explicit ReadySend(OnRealSockets) : set(fakes.Real()), m_real(true) { Make(); }
    ReadySend(const ReadySend&) = delete;
    ReadySend& operator=(const ReadySend&) = delete;

    void Prepare(const std::string& body, const std::string& files = "") {
        PrepareBody(*mailer, body, files);
    }

    // Puts a property by its public name, as a script would; false when it is refused.
    bool Put(std::string_view name, automation::Variant value) {
        return !PutProperty(*mailer, name, std::move(value));
    }

    // Sends and pumps the loop until the outcome. A send that ends without exactly one
    // outcome, or on the fakes leaves anything registered in the loop, fails the test.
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

    // The same to a server on this port.
    RecordingSink::Finish SendTo(int port) {
        mailer->Port(port);
        return Send();
    }

    const engine::Settings& State() { return runtime.AcquireEngine()->CurrentSettings(); }

    FakePlatform fakes;
    platform::Platform set;
    automation::Runtime runtime{set};
    ScriptedPeer peer;  // answers the fake sockets; unused on the real ones
    std::shared_ptr<automation::Mailer> mailer;
    std::shared_ptr<RecordingSink> events;

  private:
    template <typename Begin>
    RecordingSink::Finish Await(Begin begin) {
        std::size_t before = events->finishes.size();
        begin();
        auto done = [&] { return events->finishes.size() > before; };
        if (m_real) {
            EXPECT_TRUE(PumpUntil(fakes.real_loop, done)) << "no outcome";
        } else {
            Pump(fakes.fake_loop, peer, done);
            // A connection kept open stays watched, with its timer, until it goes.
            if (!runtime.AcquireEngine()->KeepsConnection()) {
                EXPECT_FALSE(fakes.fake_loop.HasWatches()) << "nothing stays registered";
            }
        }
        EXPECT_EQ(events->finishes.size(), before + 1) << "exactly one outcome per send";
        if (events->finishes.size() <= before) return {false, "(no outcome)"};
        return events->finishes[before];
    }

    void Make() {
        std::optional<automation::AutomationError> error;
        mailer = automation::Mailer::Create(runtime, error);
        events = RecordingSink::On(*mailer);
        ReadyMailer(*mailer);
    }

    bool m_real = false;
};

}  // namespace tarvex::testing
