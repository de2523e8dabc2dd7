#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "typelib.h"
#include "variant.h"

namespace tarvex::automation {

// Receives an object's events, each as its member of the event interface and its arguments.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void Invoke(const MemberInfo& event, std::vector<Variant>& args) = 0;
};

// The sinks connected to one object's events. Any number may be connected; each receives
// every event, in the order they were connected.
class ConnectionPoint {
  public:
    using Cookie = std::uint32_t;

    Cookie Advise(std::shared_ptr<EventSink> sink) {
        Cookie cookie = m_next++;
        m_sinks.emplace(cookie, std::move(sink));
        return cookie;
    }
    bool Unadvise(Cookie cookie) { return m_sinks.erase(cookie) > 0; }
    void Clear() { m_sinks.clear(); }

    // A sink may disconnect itself or others while an event is delivered.
    void Fire(const MemberInfo& event, std::vector<Variant>& args) {
        std::vector<std::shared_ptr<EventSink>> sinks;
        sinks.reserve(m_sinks.size());
        for (const auto& [cookie, sink] : m_sinks) sinks.push_back(sink);
        for (const auto& sink : sinks) sink->Invoke(event, args);
    }

  private:
    std::map<Cookie, std::shared_ptr<EventSink>> m_sinks;
    Cookie m_next = 1;
};

// The dispatch interface: members found by name (without regard to case) or DISPID and
// invoked with Variant arguments. Arguments are in-out: Invoke writes them back.
class Dispatch {
  public:
    virtual ~Dispatch() = default;
    virtual const InterfaceInfo& Interface() const = 0;
    virtual std::optional<AutomationError> Invoke(DispId dispid, MemberKind kind,
                                                  std::vector<Variant>& args, Variant& result) = 0;

    // The connection point through which the object raises its events.
    virtual ConnectionPoint& Events() = 0;
    // The client's final release: the object raises nothing more and lets go of what it holds.
    virtual void Terminate() = 0;

    std::optional<DispId> IdOfName(std::string_view name) const {
        const MemberInfo* member = FindMember(Interface(), name);
        if (member == nullptr) return std::nullopt;
        return member->dispid;
    }
};

}  // namespace tarvex::automation
