#pragma once

#include <deque>
#include <string>
#include <utility>

#include "engine/failures.h"

namespace tarvex::engine {

// What the engine tells whoever is bound to it, on the engine's thread.
class EngineEvents {
  public:
    virtual ~EngineEvents() = default;
    virtual void Connected() {}
    // How the send ended, typed; its text is outcome::Text's.
    virtual void Finished(const SendOutcome& /*outcome*/) {}
    virtual void Disconnected() {}
    virtual void Talk(const std::string& /*text*/) {}
    // The reply to one RCPT TO: the address as announced, its code and its whole text.
    virtual void Recipient(const std::string& /*address*/, int /*code*/,
                           const std::string& /*text*/) {}
};

// One event waiting to be delivered.
struct EngineEvent {
    enum class Kind { Connected, Finished, Disconnected, Talk, Recipient };
    explicit EngineEvent(Kind kind_, std::string text_ = {})
        : kind(kind_), text(std::move(text_)) {}
    static EngineEvent Finished(SendOutcome outcome) {
        EngineEvent event(Kind::Finished);
        event.outcome = std::move(outcome);
        return event;
    }
    static EngineEvent Recipient(std::string address, int code, std::string text) {
        EngineEvent event(Kind::Recipient, std::move(text));
        event.address = std::move(address);
        event.code = code;
        return event;
    }

    Kind kind;
    std::string text;     // the traffic of Talk, the reply of Recipient
    SendOutcome outcome;  // with Finished
    std::string address;  // with Recipient
    int code = 0;         // with Recipient
};

// Events raised by a send's step wait here until the step is over, so no caller's code runs
// in the middle of one.
using EventQueue = std::deque<EngineEvent>;

}  // namespace tarvex::engine
