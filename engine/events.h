#pragma once

#include <deque>
#include <string>
#include <utility>

namespace tarvex::engine {

// What the engine tells whoever is bound to it, on the engine's thread.
class EngineEvents {
  public:
    virtual ~EngineEvents() = default;
    virtual void Connected() {}
    virtual void Finished(bool /*success*/, const std::string& /*error*/) {}
    virtual void Disconnected() {}
    virtual void Talk(const std::string& /*text*/) {}
    // The reply to one RCPT TO: the address as announced, its code and its whole text.
    virtual void Recipient(const std::string& /*address*/, int /*code*/,
                           const std::string& /*text*/) {}
};

// One event waiting to be delivered.
struct EngineEvent {
    enum class Kind { Connected, Finished, Disconnected, Talk, Recipient };
    EngineEvent(Kind kind_, bool success_ = false, std::string text_ = {})
        : kind(kind_), success(success_), text(std::move(text_)) {}
    static EngineEvent Recipient(std::string address, int code, std::string text) {
        EngineEvent event(Kind::Recipient, false, std::move(text));
        event.address = std::move(address);
        event.code = code;
        return event;
    }

    Kind kind;
    bool success = false;
    std::string text;     // the error of Finished, the traffic of Talk, the reply of Recipient
    std::string address;  // with Recipient
    int code = 0;         // with Recipient
};

// Events raised by a send's step wait here until the step is over, so no caller's code runs
// in the middle of one.
using EventQueue = std::deque<EngineEvent>;

}  // namespace tarvex::engine
