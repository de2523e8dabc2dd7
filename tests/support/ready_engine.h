#pragma once

#include <string>

#include "engine/engine.h"

namespace tarvex::testing {

// Starts the engine and gives it what every send check asks for: a server on 127.0.0.1, a
// sender, a recipient and a body. True when the engine started.
inline bool ReadyToSend(engine::Engine& engine) {
    bool started = engine.StartUp().has_value();
    engine::Settings& settings = engine.NextSettings();
    settings.server = "127.0.0.1";
    settings.sender = "me@example.org";
    settings.recipients.SetAddresses("you@example.org");
    engine.Prepare("Hello", "");
    return started;
}

}  // namespace tarvex::testing
