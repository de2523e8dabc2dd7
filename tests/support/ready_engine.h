#pragma once

#include <string>

#include "engine/engine.h"

namespace tarvex::testing {

// Starts the engine and gives it what every send check asks for: a server on 127.0.0.1, a
// sender, a recipient and a body. True when the engine started.
inline bool ReadyToSend(engine::Engine& engine) {
    bool started = engine.StartUp().has_value();
    engine.SetServer("127.0.0.1");
    engine.SetSender("me@example.org");
    engine.SetRecipients("you@example.org");
    engine.Prepare("Hello", "");
    return started;
}

}  // namespace tarvex::testing
