#pragma once

// A Mailer on this machine's real sockets and message loop, with fake system queries so the
// send checks pass anywhere, ready to send to a server on 127.0.0.1.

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
#include "support/scripted_smtp_server.h"

namespace tarvex::testing {

class SendSession {
  public:
    SendSession() {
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

    // Sends to the port and pumps the loop until the outcome; a send that ends without one
    // fails the test.
    RecordingSink::Finish SendTo(int port) {
        std::size_t before = events->finishes.size();
        mailer->Port(port);
        mailer->Send();
        bool done = PumpUntil(fakes.real_loop, [&] { return events->finishes.size() > before; });
        EXPECT_TRUE(done) << "no outcome";
        EXPECT_EQ(events->finishes.size(), before + 1) << "exactly one outcome per send";
        if (events->finishes.size() <= before) return {false, "(no outcome)"};
        return events->finishes[before];
    }

    const engine::Settings& State() { return runtime.AcquireEngine()->CurrentSettings(); }

    FakePlatform fakes;
    platform::Platform set = fakes.Real();
    automation::Runtime runtime{set};
    std::shared_ptr<automation::Mailer> mailer;
    std::shared_ptr<RecordingSink> events;
};

}  // namespace tarvex::testing
