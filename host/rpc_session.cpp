#include "host/rpc_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "host/account_file.h"
#include "host/json_text.h"
#include "host/password_source.h"
#include "host/send_failure.h"
#include "host/typelib_text.h"

namespace tarvex::host {
namespace {

using automation::AutomationError;
using automation::DispId;
using automation::MemberKind;
using automation::Variant;

namespace code {
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
// An account file that cannot be used, or a value of it the object refuses.
constexpr int kAccountError = -32001;
}  // namespace code

// No one to ask: the session's standard input is its requests.
class NoPrompt final : public PasswordPrompt {
  public:
    bool Available() override { return false; }
    std::optional<std::string> Ask(std::string_view) override { return std::nullopt; }
};

// A long message goes out in parts of about this size, a pipe's default capacity: the part
// being made stays in the cache, and the reader has the first part while the rest is made.
constexpr std::size_t kMessagePart = 64 * 1024;

// The answer to a request that memory ran out for, when not even its id could be read.
constexpr std::string_view kOutOfMemoryResponse =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error: out of memory"}})";

bool IsBlank(std::string_view line) {
    // The "\r" is included so that an empty line ending in CR LF also counts as blank.
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The parser's message quotes what it read of the bad token, which can be most of a huge line.
std::string Shortened(std::string_view text) {
    constexpr std::size_t kMost = 200;
    if (text.size() <= kMost) return std::string(text);
    return std::string(text.substr(0, kMost)) + "...";
}

// Relays one object's events to the client, tagged with its handle.
class EventRelay final : public automation::EventSink {
  public:
    // The session is held by plain reference, so it must outlive every object that can still raise
    // events; its destructor terminates those left in the map.
    EventRelay(Session& session, std::uint64_t handle) : m_session(session), m_handle(handle) {}
    void Invoke(const automation::MemberInfo& event, std::vector<Variant>& args) override {
        m_session.WriteEvent(m_handle, event, args);
    }

  private:
    Session& m_session;
    std::uint64_t m_handle;
};

std::optional<std::int64_t> Integer(const Json& value) {
    // The unsigned case comes first, because the JSON library also calls such numbers integers and
    // a large one would wrap around when read as signed. 9223372036854775808 is one too many and
    // gives nothing; so does 1.0, which is a floating-point number.
    if (value.is_number_unsigned()) {
        std::uint64_t u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

Session::Session(automation::Runtime& runtime, MessageOutput& output)
    : m_runtime(runtime), m_output(output) {}

Session::~Session() {
    ReleaseAll();
}

void Session::ReleaseAll() {
    // Moved out first: a terminating object cannot reach the map while it shrinks.
    std::map<std::uint64_t, LiveObject> objects = std::move(m_objects);
    // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
    m_objects.clear();
    for (auto& [handle, live] : objects) {
        // Objects end in ascending order of handle. Events they raise meanwhile can still be
        // written, since a relay needs the session and the handle, not the map.
        live.object->Terminate();
    }
}

bool MessageOutput::WritePart(std::string_view part, bool last) {
    m_joined.append(part);
    if (!last) return true;
    std::string whole = std::move(m_joined);
    m_joined.clear();
    return Write(std::move(whole));
}

void Session::Write(const Json& message) {
    if (m_output_closed) return;
    // A message with a long text (a body echoed) goes out in parts as it is made; any other
    // is made whole and written in one piece.
    bool parted = false;
    auto part = [this, &parted](std::string_view text) {
        parted = true;
        if (!m_output_closed && !m_output.WritePart(text, false)) m_output_closed = true;
    };
    std::string line;
    try {
        // Texts from a server may hold bytes that are not UTF-8; they must not end the session.
        line = DumpJson(message, kMessagePart, part);
    } catch (const std::bad_alloc&) {
        // Half a message cannot be taken back: the client could never read the rest.
        if (parted) {
            m_output_closed = true;
            return;
        }
        line = kOutOfMemoryResponse;
    }
    if (m_output_closed) return;
    bool written = parted ? m_output.WritePart(line, true) : m_output.Write(std::move(line));
    if (!written) m_output_closed = true;
}

void Session::RefuseOutOfMemory() {
    // Built without allocating more than the text itself.
    if (!m_output_closed && !m_output.Write(std::string(kOutOfMemoryResponse))) {
        m_output_closed = true;
    }
}

void Session::Respond(const Json& id, Outcome outcome) {
    // An answer carries either "error" or "result", as the outcome holds exactly one of them. The
    // id is repeated as received, or is null when none could be read.
    Json response{{"jsonrpc", "2.0"}, {"id", id}};
    if (auto* error = std::get_if<RpcError>(&outcome)) {
        response["error"] = Json{{"code", error->code}, {"message", std::move(error->message)}};
    } else {
        response["result"] = std::move(std::get<Json>(outcome));
    }
    Write(response);
}

void Session::WriteEvent(std::uint64_t handle, const automation::MemberInfo& event,
                         const std::vector<Variant>& args) {
    if (m_output_closed) return;
    // Every event has the same frame; only its arguments need the general writer. The text
    // is the one the whole notification as a JSON value would give.
    std::string line;
    try {
        line = R"({"jsonrpc":"2.0","method":"event","params":{"object":)";
        line += std::to_string(handle);
        line += R"(,"name":)";
        line += DumpJson(Json(std::string(event.name)));
        line += R"(,"args":[)";
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (i > 0) line.push_back(',');
            line += DumpJson(JsonFromVariant(args[i]));
        }
        line += "]";
        if (event.name == "OnFinish") line += FinishFields(handle);
        line += "}}";
    } catch (const std::bad_alloc&) {
        line = kOutOfMemoryResponse;
    }
    if (!m_output.Write(std::move(line))) m_output_closed = true;
}

// Beside OnFinish's two arguments, what a script decides by: the kind of outcome, what can be
// done about it, and the status the command line would exit with.
std::string Session::FinishFields(std::uint64_t handle) const {
    auto found = m_objects.find(handle);
    if (found == m_objects.end()) return {};
    const auto* mailer = dynamic_cast<const automation::Mailer*>(found->second.object.get());
    if (mailer == nullptr || !mailer->LastOutcome()) return {};
    const outcome::SendOutcome& outcome = *mailer->LastOutcome();
    int status = Diagnose(FailedSend{outcome, {}, {}, {}, 0}, [](const char*) -> const char* {
                     return nullptr;
                 }).status;
    return R"(,"kind":)" + DumpJson(Json(std::string(outcome::KindName(outcome.kind)))) +
           R"(,"disposition":)" +
           DumpJson(Json(std::string(outcome::DispositionName(outcome::DispositionOf(outcome))))) +
           R"(,"exit_status":)" + std::to_string(status);
}

void Session::RefuseOverlong(std::size_t max_line) {
    // Only the length limit is known here, not the request, so the answer has a null id.
    Respond(nullptr,
            RpcError{code::kInvalidRequest, "Invalid request: a request line is longer than " +
                                                std::to_string(max_line) + " bytes"});
}

void Session::HandleLine(std::string_view line, const std::function<void()>& line_read) {
    if (IsBlank(line)) return;
    std::variant<Json, JsonRefusal> parsed;
    try {
        parsed = ParseJsonLine(line);
    } catch (const std::bad_alloc&) {
        RefuseOutOfMemory();
        return;
    }
    if (line_read) line_read();
    if (auto* refusal = std::get_if<JsonRefusal>(&parsed)) {
        if (refusal->kind == JsonRefusal::Kind::Syntax) {
            Respond(nullptr,
                    RpcError{code::kParseError, "Parse error: " + Shortened(refusal->message)});
        } else {
            Respond(nullptr,
                    RpcError{code::kInvalidRequest, "Invalid request: " + refusal->message});
        }
        return;
    }
    Json request = std::move(std::get<Json>(parsed));

    if (!request.is_object()) {
        Respond(nullptr, RpcError{code::kInvalidRequest, "Invalid request: not a JSON object"});
        return;
    }
    bool notification = !request.contains("id");
    Json id = notification ? Json() : request["id"];
    if (!(id.is_null() || id.is_string() || id.is_number())) {
        Respond(nullptr, RpcError{code::kInvalidRequest,
                                  "Invalid request: \"id\" must be a string, a number or null"});
        return;
    }
    auto version = request.find("jsonrpc");
    if (version == request.end() || *version != "2.0") {
        Respond(id,
                RpcError{code::kInvalidRequest, "Invalid request: \"jsonrpc\" must be \"2.0\""});
        return;
    }
    auto method = request.find("method");
    if (method == request.end() || !method->is_string()) {
        Respond(id,
                RpcError{code::kInvalidRequest, "Invalid request: \"method\" must be a string"});
        return;
    }
    Json params = Json::object();
    if (auto given = request.find("params"); given != request.end()) {
        params = std::move(*given);
    }

    Outcome outcome;
    try {
        if (!params.is_object()) {
            outcome =
                RpcError{code::kInvalidParams, "Invalid params: \"params\" must be an object"};
        } else {
            outcome = Dispatch(method->get_ref<const std::string&>(), params);
        }
    } catch (const std::bad_alloc&) {
        outcome = RpcError{code::kInternalError, "Internal error: out of memory"};
    } catch (const std::exception& e) {
        outcome = RpcError{code::kInternalError, std::string("Internal error: ") + e.what()};
    }
    // JSON-RPC answers no notification, not even with an error.
    if (!notification) Respond(id, std::move(outcome));
}

std::span<const Session::Method> Session::Methods() {
    static constexpr Method kMethods[] = {
        {"create", &Session::Create},
        {"get", &Session::Get},
        {"put", &Session::Put},
        {"call", &Session::Call},
        {"release", &Session::Release},
        {"typelib", &Session::TypeLibrary},
        // The Python client's from_account: not in the wire contract.
        {"account", &Session::Account},
    };
    return kMethods;
}

Session::Outcome Session::Dispatch(std::string_view method, Json& params) {
    for (const Method& row : Methods()) {
        // Names are compared exactly, including upper and lower case.
        if (row.name == method) return (this->*row.serve)(params);
    }
    return RpcError{code::kMethodNotFound, "Method not found: " + std::string(method)};
}

Session::Outcome Session::TypeLibrary(Json&) {
    return TypeLibraryJson();
}

// The account file read exactly as the command line reads it, and its values put on the
// object as the command line puts them; the password is read here and goes to the object
// without crossing the wire. Keys that only the command line has (logfile, syslog,
// allow-plain-auth) are not for an object.
Session::Outcome Session::Account(Json& params) {
    std::variant<LiveObject*, RpcError> found = Find(params);
    if (RpcError* error = std::get_if<RpcError>(&found)) return *error;
    automation::Dispatch& object = *std::get<LiveObject*>(found)->object;

    SendOptions options;
    for (auto [key, field] :
         {std::pair{"name", &SendOptions::account}, std::pair{"config", &SendOptions::config}}) {
        auto given = params.find(key);
        if (given == params.end() || given->is_null()) continue;
        if (!given->is_string()) {
            return RpcError{code::kInvalidParams,
                            std::string("Invalid params: \"") + key + "\" must be a string"};
        }
        options.*field = given->get<std::string>();
    }
    EnvironmentLookup environment = [](const char* name) -> const char* {
        return std::getenv(name);
    };
    AccountOutcome loaded = LoadAccount(options, environment);
    if (!loaded.ok()) return RpcError{code::kAccountError, loaded.error};
    if (!loaded.account) {
        return RpcError{code::kAccountError,
                        "no account file at $XDG_CONFIG_HOME/tarvex/config or "
                        "~/.config/tarvex/config"};
    }
    const ChosenAccount& account = *loaded.account;
    ApplyAccount(account.settings, options);
    std::string place = account.file + (account.name.empty() ? std::string(" [defaults]")
                                                             : " [account " + account.name + "]");

    // A value the object would refuse is found before anything is put.
    std::optional<int> security;
    if (options.tls) {
        security = SecurityOfTlsWord(*options.tls);
        if (!security) {
            return RpcError{code::kAccountError, place + ": tls = " + *options.tls +
                                                     ": use auto, starttls, implicit or off"};
        }
    }
    Json applied = Json::array();
    auto put = [&](std::string_view member, std::string_view key,
                   Variant value) -> std::optional<RpcError> {
        std::optional<DispId> id = object.IdOfName(member);
        std::vector<Variant> args{std::move(value)};
        Variant result;
        std::optional<AutomationError> refused =
            id ? object.Invoke(*id, MemberKind::PropertyPut, args, result)
               : std::optional<AutomationError>(automation::errors::NotSupported());
        if (refused) {
            return RpcError{code::kAccountError,
                            place + ": " + std::string(key) + ": " + refused->description};
        }
        applied.push_back(member);
        return std::nullopt;
    };
    const std::pair<std::string_view,
                    std::pair<std::string_view, const std::optional<std::string>*>>
        texts[] = {
            {"Server", {"server", &options.content.server}},
            {"Port", {"port", &options.port}},
            {"FromEmail", {"from", &options.from}},
            {"FromName", {"from-name", &options.from_name}},
            {"UserName", {"user", &options.user}},
            {"TrustFile", {"trust-file", &options.trust_file}},
            {"Charset", {"charset", &options.content.charset}},
        };
    for (const auto& [member, source] : texts) {
        const auto& [key, value] = source;
        if (!*value) continue;
        if (std::optional<RpcError> error = put(member, key, Variant(**value))) return *error;
    }
    if (security) {
        if (auto error = put("Security", "tls", Variant(std::int32_t{*security}))) return *error;
    }
    if (options.timeout_seconds) {
        double whole = std::ceil(std::min(*options.timeout_seconds, 2147483647.0));
        if (auto error = put("Timeout", "timeout", Variant(static_cast<std::int32_t>(whole)))) {
            return *error;
        }
    }
    NoPrompt no_prompt;
    PasswordOutcome password = ObtainPassword(options, environment, no_prompt);
    if (!password.ok()) return RpcError{code::kAccountError, password.error};
    if (password.password) {
        if (auto error = put("Password", "password", Variant(*password.password))) return *error;
    }
    return Json{{"file", account.file},
                {"account", account.name.empty() ? Json() : Json(account.name)},
                {"applied", std::move(applied)}};
}

Session::Outcome Session::Create(Json& params) {
    auto progid = params.find("progid");
    if (progid == params.end() || !progid->is_string()) {
        return RpcError{code::kInvalidParams, "Invalid params: \"progid\" must be a string"};
    }
    automation::Created created = m_runtime.CreateObject(progid->get_ref<const std::string&>());
    // The runtime's own number and description are passed on, so the client can tell why creation
    // failed.
    if (created.error) return RpcError{created.error->number, created.error->description};
    if (!created.object) return RpcError{code::kInternalError, "Internal error: no object made"};

    // Taken only once the object exists, so a failed create uses up no handle. The counter only
    // goes up here, so a released handle is not given to a later object.
    std::uint64_t handle = m_next_handle++;
    // The relay is attached before the object is stored and its handle returned, so events are
    // relayed from the first request on it.
    created.object->Events().Advise(std::make_shared<EventRelay>(*this, handle));
    m_objects.emplace(handle, LiveObject{std::move(created.object)});
    return Json{{"object", handle}};
}

std::variant<Session::LiveObject*, Session::RpcError> Session::Find(const Json& params) {
    auto given = params.find("object");
    std::optional<std::int64_t> handle;
    if (given != params.end()) handle = Integer(*given);
    // A missing handle, one that is no integer, and zero or a negative one all get the same error.
    // What remains is positive, so the conversion to unsigned below keeps its value.
    if (!handle || *handle <= 0) {
        return RpcError{code::kInvalidParams,
                        "Invalid params: \"object\" must be a handle that create returned"};
    }
    auto found = m_objects.find(static_cast<std::uint64_t>(*handle));
    if (found == m_objects.end()) {
        return RpcError{code::kInvalidParams,
                        "Invalid params: no live object has the handle " + std::to_string(*handle)};
    }
    // Points into the map and holds only until the entry is erased.
    return &found->second;
}

std::variant<DispId, Session::RpcError> Session::MemberOf(const Json& params,
                                                          const automation::Dispatch& object) {
    auto name = params.find("member");
    auto dispid = params.find("dispid");
    // Exactly one of the two must be given; having neither is refused at the end.
    if (name != params.end() && dispid != params.end()) {
        return RpcError{code::kInvalidParams,
                        "Invalid params: give \"member\" or \"dispid\", not both"};
    }
    if (name != params.end()) {
        if (!name->is_string()) {
            return RpcError{code::kInvalidParams, "Invalid params: \"member\" must be a name"};
        }
        std::optional<DispId> id = object.IdOfName(name->get_ref<const std::string&>());
        if (!id) {
            // An unknown name is answered with the automation error, not with the invalid-params
            // code, just as if the object itself had refused it.
            AutomationError error = automation::errors::NotSupported();
            return RpcError{error.number, error.description};
        }
        return *id;
    }
    if (dispid != params.end()) {
        std::optional<std::int64_t> id = Integer(*dispid);
        // Checked while still 64 bits wide: 4294967296 would otherwise be narrowed to 0 and
        // address another member. Negative ids within range are allowed.
        if (!id || *id < std::numeric_limits<DispId>::min() ||
            *id > std::numeric_limits<DispId>::max()) {
            return RpcError{code::kInvalidParams,
                            "Invalid params: \"dispid\" must be a 32-bit integer"};
        }
        return static_cast<DispId>(*id);
    }
    return RpcError{code::kInvalidParams, "Invalid params: \"member\" or \"dispid\" is needed"};
}

Session::Outcome Session::Invoke(const Json& params, MemberKind kind, std::vector<Variant>& args,
                                 Variant& result, const automation::MemberInfo** member) {
    // The steps shared by get, put and call: find the object, settle the member, then invoke it.
    // The object may change args and fills result; the returned outcome is an error or a plain
    // null, so callers that want the value must read result.
    auto live = Find(params);
    if (auto* error = std::get_if<RpcError>(&live)) return std::move(*error);
    // Held for the call: the object stays whole even if the call ends the session's hold.
    std::shared_ptr<automation::Dispatch> object = std::get<LiveObject*>(live)->object;
    auto dispid = MemberOf(params, *object);
    if (auto* error = std::get_if<RpcError>(&dispid)) return std::move(*error);
    DispId id = std::get<DispId>(dispid);
    // An empty optional means success; otherwise the object's own error number goes to the client.
    if (std::optional<AutomationError> error = object->Invoke(id, kind, args, result)) {
        return RpcError{error->number, error->description};
    }
    // Looked up only after a successful call and only when the caller asks, as Call does to learn
    // whether the method has a result.
    if (member) *member = automation::FindMember(object->Interface(), id, kind);
    return Json();
}

Session::Outcome Session::Get(Json& params) {
    std::vector<Variant> args;
    Variant result;
    // Properties are read without arguments; any "args" in the request are ignored.
    Outcome outcome = Invoke(params, MemberKind::PropertyGet, args, result, nullptr);
    if (std::holds_alternative<RpcError>(outcome)) return outcome;
    return JsonFromVariant(result);
}

Session::Outcome Session::Put(Json& params) {
    auto given = params.find("value");
    // Tested before the object is looked up, so a put without a value gets this error even if its
    // handle is wrong too. An explicit null counts as given.
    if (given == params.end()) {
        return RpcError{code::kInvalidParams, "Invalid params: put needs a \"value\""};
    }
    auto value = VariantFromJson(*given);
    if (auto* error = std::get_if<ValueError>(&value)) {
        return RpcError{code::kInvalidParams, "Invalid params: \"value\": " + error->message};
    }
    // The new value travels as the only argument of the property put.
    std::vector<Variant> args{std::move(std::get<Variant>(value))};
    Variant result;
    // On success the client gets null as the result; nothing is read back from the property.
    return Invoke(params, MemberKind::PropertyPut, args, result, nullptr);
}

Session::Outcome Session::Call(Json& params) {
    std::vector<Variant> args;
    if (auto given = params.find("args"); given != params.end()) {
        if (!given->is_array()) {
            return RpcError{code::kInvalidParams, "Invalid params: \"args\" must be an array"};
        }
        args.reserve(given->size());
        for (std::size_t i = 0; i < given->size(); ++i) {
            auto value = VariantFromJson((*given)[i]);
            if (auto* error = std::get_if<ValueError>(&value)) {
                return RpcError{
                    code::kInvalidParams,
                    "Invalid params: argument " + std::to_string(i + 1) + ": " + error->message};
            }
            args.push_back(std::move(std::get<Variant>(value)));
        }
    }
    Variant result;
    const automation::MemberInfo* member = nullptr;
    Outcome outcome = Invoke(params, MemberKind::Method, args, result, &member);
    if (std::holds_alternative<RpcError>(outcome)) return outcome;
    // The arguments are done with once the call is over: their texts (a whole body, perhaps)
    // move into the response.
    Json values = Json::array();
    for (Variant& arg : args) values.push_back(JsonFromVariant(std::move(arg)));
    Json value = member && member->has_result ? JsonFromVariant(std::move(result)) : Json();
    return Json{{"value", std::move(value)}, {"args", std::move(values)}};
}

Session::Outcome Session::Release(Json& params) {
    auto live = Find(params);
    if (auto* error = std::get_if<RpcError>(&live)) return std::move(*error);
    // Find has already accepted this handle, so neither value() nor the at() below can throw.
    std::uint64_t handle = Integer(params["object"]).value();
    // The object leaves the map before it is terminated, so anything that looks up the handle
    // meanwhile finds no live object. The local pointer keeps it alive until Terminate has
    // returned; the pointer from Find must not be used after the erase.
    std::shared_ptr<automation::Dispatch> object = std::move(m_objects.at(handle).object);
    m_objects.erase(handle);
    object->Terminate();
    return Json();
}

}  // namespace tarvex::host
