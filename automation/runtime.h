#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch.h"
#include "platform/platform.h"

namespace tarvex::engine {
class Engine;
}  // namespace tarvex::engine

namespace tarvex::automation {

class Runtime;

// A created object or the error that refused it.
struct Created {
    std::shared_ptr<Dispatch> object;
    std::optional<AutomationError> error;
};

// Class registration by program id.
class ClassRegistry {
  public:
    using Factory = std::function<Created(Runtime&)>;

    void Register(std::string progid, Factory factory);
    // The factory of a program id, matched without regard to case.
    const Factory* Find(std::string_view progid) const;

  private:
    // A handful of classes at most: a list read through is all a lookup needs.
    std::vector<std::pair<std::string, Factory>> m_factories;
};

// The in-process automation run time of one server process: its classes and the one engine
// that all its Mailer objects share.
class Runtime {
  public:
    explicit Runtime(platform::Platform& platform = platform::LinuxPlatform());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Created CreateObject(std::string_view progid);

    // The process's engine, made when the first object needs it; it lives as long as some
    // object holds it.
    std::shared_ptr<engine::Engine> AcquireEngine();
    // Whether a send has begun and has no outcome yet.
    bool Sending() const;
    // Sends QUIT on a connection the engine keeps open (KeepOpen); Quitting holds until the
    // server has answered it or its limit has passed, while the loop runs.
    void QuitKept();
    bool Quitting() const;
    platform::Platform& Platform() { return m_platform; }
    ClassRegistry& Classes() { return m_classes; }

  private:
    platform::Platform& m_platform;
    ClassRegistry m_classes;
    std::weak_ptr<engine::Engine> m_engine;
};

}  // namespace tarvex::automation
