#pragma once

#include <string>

#include "engine/engine.h"

namespace tarvex::testing {

// Starts the engine and gives it what every send check asks for: a server on 127.0.0.1, a
// sender, a recipient and a body. The result is StartUp's.
inline int ReadyToSend(engine::Engine& engine) {
    std::string message;
    int started = engine.StartUp(message);
    engine.Server1("127.0.0.1");
    engine.FromEmail1("me@example.org");
    engine.ToEmail1("you@example.org");
    engine.PrepareEmail1("Hello", "");
    return started;
}

}  // namespace tarvex::testing
