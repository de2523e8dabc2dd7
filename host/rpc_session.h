#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "automation/dispatch.h"
#include "automation/runtime.h"
#include "host/json_variant.h"

namespace tarvex::host {

// Where the server's messages go, each one written whole as soon as it is made.
class MessageOutput {
  public:
    virtual ~MessageOutput() = default;
    // One message without its newline, handed over so it is not copied again; false once
    // the output is gone.
    virtual bool Write(std::string message) = 0;
    // A long message in consecutive parts as it is made, the last one ending it; false once
    // the output is gone. Here the parts are joined and the whole is written.
    virtual bool WritePart(std::string_view part, bool last);

  private:
    std::string m_joined;
};

// One client's JSON-RPC session: its requests, its objects and their events. Every object
// it creates lives in the one Runtime, so all of them share its engine.
class Session {
  public:
    Session(automation::Runtime& runtime, MessageOutput& output);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves one request line; events raised meanwhile are written before its response.
    // `line_read`, when given, is called once the line has been read and is not looked at
    // again, before the request is served: its memory may go then.
    void HandleLine(std::string_view line, const std::function<void()>& line_read = {});
    // Answers a request line that went past the bound.
    void RefuseOverlong(std::size_t max_line);
    // Answers a request that memory ran out for before it could be read.
    void RefuseOutOfMemory();
    // Terminates and forgets every live object, oldest first.
    void ReleaseAll();

    std::size_t LiveObjects() const { return m_objects.size(); }
    bool OutputClosed() const { return m_output_closed; }

    // Writes an object's event as a notification.
    void WriteEvent(std::uint64_t handle, const automation::MemberInfo& event,
                    const std::vector<automation::Variant>& args);
    std::string FinishFields(std::uint64_t handle) const;

  private:
    struct RpcError {
        int code;
        std::string message;
    };
    using Outcome = std::variant<Json, RpcError>;

    struct LiveObject {
        std::shared_ptr<automation::Dispatch> object;
    };

    // One row per JSON-RPC method: its name and what serves it.
    struct Method {
        std::string_view name;
        Outcome (Session::*serve)(Json& params);
    };
    static std::span<const Method> Methods();

    Outcome Dispatch(std::string_view method, Json& params);
    Outcome Create(Json& params);
    Outcome Get(Json& params);
    Outcome Put(Json& params);
    Outcome Call(Json& params);
    Outcome Release(Json& params);
    Outcome TypeLibrary(Json& params);
    Outcome Account(Json& params);

    // The live object a request names, or why there is none.
    std::variant<LiveObject*, RpcError> Find(const Json& params);
    std::variant<automation::DispId, RpcError> MemberOf(const Json& params,
                                                        const automation::Dispatch& object);
    Outcome Invoke(const Json& params, automation::MemberKind kind,
                   std::vector<automation::Variant>& args, automation::Variant& result,
                   const automation::MemberInfo** member);

    void Write(const Json& message);
    void Respond(const Json& id, Outcome outcome);

    automation::Runtime& m_runtime;
    MessageOutput& m_output;
    bool m_output_closed = false;
    std::map<std::uint64_t, LiveObject> m_objects;
    std::uint64_t m_next_handle = 1;
};

}  // namespace tarvex::host
