/*
 * Drives a JSON-RPC session one line at a time and checks the messages it writes back. The fixture
 * sets the session over fake services; Request numbers and serialises a request, hands it to
 * HandleLine and returns what reached the collecting output, and Result goes on to demand exactly
 * one message with a result in it. An object is reached through the handle that create returns, so
 * a test creates first and then puts, gets, calls or releases. Tests that need a line without an
 * id, or a malformed one, call HandleLine themselves and clear the output by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "automation/runtime.h"
#include "engine/engine.h"
#include "host/json_text.h"
#include "host/json_variant.h"
#include "host/rpc_session.h"
#include "support/fake_platform.h"

namespace tarvex::host {
namespace {

// Keeps each message both parsed, for comparison by value, and raw, for comparison of the exact
// text.
class CollectingOutput final : public MessageOutput {
  public:
    bool Write(std::string message) override {
        // Parsing has to come before the move below, which leaves the string's content
        // unspecified.
        messages.push_back(Json::parse(message));
        texts.push_back(std::move(message));
        // A message is recorded even when open is false; only the return value tells the session
        // that the output is closed.
        return open;
    }
    std::vector<Json> messages;
    std::vector<std::string> texts;
    bool open = true;
};

// A session over fake platform services; each request returns what it made the server write.
class SessionTest : public ::testing::Test {
  protected:
    // The id is raised before use, so the first request has id 1, and afterwards the field still
    // equals the id of the latest request, which tests compare with the response. Only messages is
    // cleared; texts keeps growing until a test empties it.
    std::vector<Json> Request(const std::string& method, Json params) {
        Json request{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", method}, {"params", params}};
        output.messages.clear();
        session.HandleLine(request.dump());
        return output.messages;
    }
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. The early return
    // keeps back() off an empty vector, and the caller then gets a JSON null.
    Json Result(const std::string& method, Json params) {
        std::vector<Json> written = Request(method, std::move(params));
        EXPECT_EQ(written.size(), 1u);
        if (written.empty()) return Json();
        EXPECT_TRUE(written.back().contains("result")) << written.back();
        return written.back().value("result", Json());
    }

    // Declaration order is construction order: each member below is built from ones above it, and
    // destruction runs the other way, so the session goes first.
    testing::FakePlatform fakes;
    platform::Platform platform = fakes.Fake();
    automation::Runtime runtime{platform};
    CollectingOutput output;
    Session session{runtime, output};
    int id = 0;
};

TEST_F(SessionTest, TheCreationGateRefusesWithError600AndItsMessage) {
    // Set after the fixture has built the runtime, so the refusal depends on the version being
    // read when create is handled.
    fakes.os.major = 6;
    std::vector<Json> written = Request("create", {{"progid", "Tarvex.Mailer"}});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["error"],
              (Json{{"code", 600}, {"message", "Windows Vista is not supported."}}));
    EXPECT_EQ(session.LiveObjects(), 0u);
}

TEST_F(SessionTest, AnEventRaisedInsideARequestIsWrittenBeforeItsResponse) {
    Json object = Result("create", {{"progid", "tarvex.mailer"}})["object"];
    Result("put", {{"object", object}, {"member", "Server"}, {"value", "127.0.0.1"}});
    Result("put", {{"object", object}, {"member", "FromEmail"}, {"value", "me@example.org"}});
    // ToEmail was left unset, so Send fails within the request and raises OnFinish before it
    // returns.
    std::vector<Json> written = Request("call", {{"object", object}, {"member", "Send"}});
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], (Json{{"jsonrpc", "2.0"},
                                {"method", "event"},
                                {"params",
                                 {{"object", object},
                                  {"name", "OnFinish"},
                                  {"args", {false, "To email address missing."}},
                                  // What a script decides by, beside the text.
                                  {"kind", "no_recipient"},
                                  {"disposition", "usage"},
                                  {"exit_status", 64}}}}));
    EXPECT_EQ(written[1]["id"], id);
    // The failure travels in the event alone: the call itself still answers with a result, not an
    // error.
    EXPECT_EQ(written[1]["result"], (Json{{"value", nullptr}, {"args", Json::array()}}));
    EXPECT_EQ(Result("get", {{"object", object}, {"member", "Busy"}}), false);
}

// An event's line is the text its whole notification as a JSON value gives, whatever its
// arguments hold: quotes, control characters, non-ASCII text, bytes that are not UTF-8.
TEST_F(SessionTest, AnEventIsWrittenAsItsNotificationValueIs) {
    const automation::MemberInfo event{"OnTalk", automation::MemberKind::Method, 1, {}, {}, false};
    const std::vector<std::vector<automation::Variant>> cases = {
        {},
        {automation::Variant(true), automation::Variant(std::string("a \"quoted\"\r\n\ttext"))},
        {automation::Variant(std::string("caf\xc3\xa9 \xe6\x97\xa5")),
         automation::Variant(std::int32_t{-7}), automation::Variant(2.5)},
        {automation::Variant(std::string("not UTF-8: \xff\xfe")), automation::Variant::Null(),
         automation::Variant()},
    };
    for (std::uint64_t handle : {1u, 123456789u}) {
        for (const std::vector<automation::Variant>& args : cases) {
            output.texts.clear();
            // Called directly, with handles that no create returned.
            session.WriteEvent(handle, event, args);
            ASSERT_EQ(output.texts.size(), 1u);
            Json values = Json::array();
            for (const automation::Variant& arg : args) values.push_back(JsonFromVariant(arg));
            Json notification{
                {"jsonrpc", "2.0"},
                {"method", "event"},
                {"params", {{"object", handle}, {"name", "OnTalk"}, {"args", values}}}};
            // Compares raw text, since parsed values would hide differences in escaping or key
            // order.
            EXPECT_EQ(output.texts[0], DumpJson(notification));
        }
    }
}

TEST_F(SessionTest, HandlesArePositiveAndNeverReused) {
    std::vector<std::int64_t> handles;
    for (int i = 0; i < 3; ++i) {
        // Each object is released before the next is created, so reusing a freed handle would give
        // 1, 1, 1.
        handles.push_back(Result("create", {{"progid", "Tarvex.Mailer"}})["object"]);
        Result("release", {{"object", handles.back()}});
    }
    EXPECT_EQ(handles, (std::vector<std::int64_t>{1, 2, 3}));
    std::vector<Json> written = Request("get", {{"object", 1}, {"member", "Busy"}});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["error"]["code"], -32602);
}

TEST_F(SessionTest, ReleasingEverythingTerminatesEveryObjectAndStopsItsEvents) {
    Json first = Result("create", {{"progid", "Tarvex.Mailer"}})["object"];
    Result("create", {{"progid", "Tarvex.Mailer"}});
    EXPECT_EQ(session.LiveObjects(), 2u);
    // The shared pointer returned here dies with the statement, so the weak one can expire once
    // the last object lets go of the engine, although the runtime lives on.
    std::weak_ptr<engine::Engine> engine = runtime.AcquireEngine();
    session.ReleaseAll();
    EXPECT_EQ(session.LiveObjects(), 0u);
    EXPECT_TRUE(engine.expired());
    std::vector<Json> written = Request("call", {{"object", first}, {"member", "Send"}});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["error"]["code"], -32602);
}

TEST_F(SessionTest, NotificationsAreServedWithoutAResponse) {
    output.messages.clear();
    session.HandleLine(
        R"({"jsonrpc":"2.0","method":"create","params":{"progid":"Tarvex.Mailer"}})");
    // Without an id even an unknown method gets no error message.
    session.HandleLine(R"({"jsonrpc":"2.0","method":"no such method"})");
    EXPECT_TRUE(output.messages.empty());
    EXPECT_EQ(session.LiveObjects(), 1u);
}

TEST_F(SessionTest, AParseErrorDoesNotEchoTheMalformedRequest) {
    std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"put","params":{"value":")" + std::string(1 << 20, 'x');
    output.messages.clear();
    session.HandleLine(line);
    ASSERT_EQ(output.messages.size(), 1u);
    const Json& error = output.messages[0]["error"];
    EXPECT_EQ(error["code"], -32700);
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Parse error: "));
    EXPECT_LT(error["message"].get<std::string>().size(), 400u);
}

TEST_F(SessionTest, ALongArgumentComesBackWholeThoughTheResponseIsWrittenInParts) {
    Json object = Result("create", {{"progid", "Tarvex.Mailer"}})["object"];
    std::string body;
    while (body.size() < 300 * 1024) body += "Dear reader, \"quoted\" \\ déjà vu\r\n";
    std::vector<Json> written =
        Request("call", {{"object", object}, {"member", "PrepareEmail"}, {"args", {body, ""}}});
    // One collected message means that the parts were joined into a single JSON text.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["id"], id);
    EXPECT_EQ(written[0]["result"], (Json{{"value", nullptr}, {"args", {body, ""}}}));
    // The next response is a message of its own.
    EXPECT_EQ(Result("get", {{"object", object}, {"member", "Busy"}}), false);
}

TEST_F(SessionTest, AClosedOutputIsNoticedAndNothingMoreIsWritten) {
    output.open = false;
    // This write is the one that fails; the next request must then leave the output untouched.
    Request("typelib", Json::object());
    EXPECT_TRUE(session.OutputClosed());
    EXPECT_TRUE(Request("typelib", Json::object()).empty());
}

}  // namespace
}  // namespace tarvex::host
