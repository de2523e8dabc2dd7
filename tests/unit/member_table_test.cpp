#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "automation/typelib.h"
#include "engine/engine.h"
#include "support/fake_platform.h"
#include "support/ready_mailer.h"

namespace tarvex::automation {
namespace {

using testing::FakePlatform;
using testing::GetProperty;
using testing::PutProperty;

class MemberTableTest : public ::testing::Test {
  protected:
    std::shared_ptr<Mailer> Make() {
        std::optional<AutomationError> error;
        auto mailer = Mailer::Create(runtime, error);
        EXPECT_FALSE(error.has_value());
        return mailer;
    }
    const engine::Settings& State() { return runtime.AcquireEngine()->CurrentSettings(); }

    FakePlatform fakes;
    platform::Platform platform = fakes.Fake();
    Runtime runtime{platform};
};

// A property read and set is two rows of the library that must agree: one DISPID, one help,
// one after the other; no other member shares a DISPID or a name; every row has a handler.
TEST_F(MemberTableTest, EveryRowIsWholeAndAPropertysTwoRowsAgree) {
    const InterfaceInfo& iface = MailerTypeLibrary().dispatch;
    std::map<std::string, std::vector<std::size_t>> rows_of;
    std::map<DispId, std::string> name_of;
    for (std::size_t i = 0; i < iface.members.size(); ++i) {
        const MemberInfo& member = iface.members[i];
        SCOPED_TRACE(std::string(member.name));
        EXPECT_NE(member.invoke, nullptr);
        if (member.kind == MemberKind::PropertyPut) {
            ASSERT_EQ(member.args.size(), 1u);
            EXPECT_EQ(member.args[0], "");
            EXPECT_FALSE(member.has_result);
        }
        if (member.kind == MemberKind::PropertyGet) {
            EXPECT_TRUE(member.args.empty());
            EXPECT_TRUE(member.has_result);
        }
        rows_of[std::string(member.name)].push_back(i);
        auto [named, fresh] = name_of.emplace(member.dispid, member.name);
        EXPECT_TRUE(fresh || named->second == member.name)
            << "DISPID shared with " << named->second;
    }
    for (const auto& [name, rows] : rows_of) {
        SCOPED_TRACE(name);
        ASSERT_LE(rows.size(), 2u);
        if (rows.size() < 2) continue;
        const MemberInfo& first = iface.members[rows[0]];
        const MemberInfo& second = iface.members[rows[1]];
        EXPECT_EQ(rows[1], rows[0] + 1);
        EXPECT_NE(first.kind, second.kind);
        EXPECT_NE(first.kind, MemberKind::Method);
        EXPECT_NE(second.kind, MemberKind::Method);
        EXPECT_EQ(first.dispid, second.dispid);
        EXPECT_EQ(first.help, second.help);
    }
    for (const MemberInfo& event : MailerTypeLibrary().events.members) {
        EXPECT_EQ(event.invoke, nullptr) << event.name;
    }

    // Every property's handler carries out what its row declares: a read gives a value, a put
    // of a value no setting takes answers without harm.
    auto mailer = Make();
    for (const MemberInfo& member : iface.members) {
        SCOPED_TRACE(std::string(member.name));
        std::vector<Variant> args;
        Variant result;
        if (member.kind == MemberKind::PropertyGet) {
            EXPECT_FALSE(mailer->Invoke(member.dispid, member.kind, args, result).has_value());
            EXPECT_FALSE(result.IsEmpty());
        }
        if (member.kind == MemberKind::PropertyPut) {
            args.push_back(Variant::Null());
            std::optional<AutomationError> error =
                mailer->Invoke(member.dispid, member.kind, args, result);
            int number = error ? error->number : 0;
            EXPECT_TRUE(number == 0 || number == 380 || number == 13) << number;
        }
    }
}

// What a setting reads back, it takes again unchanged; a value it cannot take (Null) leaves it
// as it was; another value it takes is what it reads next. A read and a write that reach
// different fields, or a value shown in a form its own conversion refuses, fail here.
TEST_F(MemberTableTest, EverySettingTakesBackWhatItReadsAndKeepsItOverAValueItCannotTake) {
    auto mailer = Make();
    const InterfaceInfo& iface = MailerTypeLibrary().dispatch;
    int settings = 0;
    for (const MemberInfo& member : iface.members) {
        if (member.kind != MemberKind::PropertyPut) continue;
        if (FindMember(iface, member.dispid, MemberKind::PropertyGet) == nullptr) continue;
        SCOPED_TRACE(std::string(member.name));
        ++settings;
        Variant before;
        ASSERT_FALSE(GetProperty(*mailer, member.name, before).has_value());
        EXPECT_FALSE(PutProperty(*mailer, member.name, before).has_value());
        Variant after;
        ASSERT_FALSE(GetProperty(*mailer, member.name, after).has_value());
        EXPECT_EQ(after, before);
        PutProperty(*mailer, member.name, Variant::Null());
        ASSERT_FALSE(GetProperty(*mailer, member.name, after).has_value());
        EXPECT_EQ(after, before);

        // Another value of the same type, where the setting takes it, is read back as put.
        Variant other;
        if (const bool* flag = before.Get<bool>()) other = Variant(!*flag);
        if (const std::int32_t* number = before.Get<std::int32_t>()) other = Variant(*number + 1);
        if (const std::string* text = before.Get<std::string>()) other = Variant(*text + "x1");
        ASSERT_FALSE(other.IsEmpty()) << TypeName(before.Type());
        if (PutProperty(*mailer, member.name, other).has_value()) continue;
        ASSERT_FALSE(GetProperty(*mailer, member.name, after).has_value());
        EXPECT_EQ(after, other);
        EXPECT_FALSE(PutProperty(*mailer, member.name, before).has_value());
    }
    EXPECT_GE(settings, 10);
}

// The named accessors kept for C++ callers each reach the setting of their own name.
TEST_F(MemberTableTest, NamedAccessorsReachTheSettingOfTheirName) {
    auto mailer = Make();
    Mailer& m = *mailer;
    const engine::Settings& state = State();
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "tarvex-member-table";
    std::filesystem::create_directories(dir);

    // Put only: the value reaches its own field.
    struct PutCase {
        const char* name;
        std::function<void()> put;     // a value other than the default
        std::function<bool()> landed;  // it is in the setting's field
    };
    const PutCase puts[] = {
        {"FromEmail", [&] { m.FromEmail("a@example.org"); },
         [&] { return state.sender == "a@example.org"; }},
        {"FromName", [&] { m.FromName("A"); }, [&] { return state.sender_name == "A"; }},
        {"ToEmail", [&] { m.ToEmail("b@example.org"); },
         [&] { return state.recipients.Addresses() == std::vector<std::string>{"b@example.org"}; }},
        {"ToName", [&] { m.ToName("B"); },
         [&] { return state.recipients.Names() == std::vector<std::string>{"B"}; }},
        {"Server", [&] { m.Server("mail.test"); }, [&] { return state.server == "mail.test"; }},
        {"Subject", [&] { m.Subject("Hi"); }, [&] { return state.subject == "Hi"; }},
        {"UserName", [&] { m.UserName("u"); }, [&] { return state.user == "u"; }},
        {"Password", [&] { m.Password("p"); }, [&] { return state.password == "p"; }},
        {"PlainText", [&] { m.PlainText(false); }, [&] { return !state.plain_text; }},
        {"Port", [&] { m.Port(2525); }, [&] { return state.port == 2525; }},
        {"BypassPassword", [&] { m.BypassPassword(true); }, [&] { return state.bypass_password; }},
        {"Verbose", [&] { EXPECT_FALSE(m.Verbose(true)); }, [&] { return state.verbose; }},
        {"TestPathFolder", [&] { m.TestPathFolder(dir.string()); },
         [&] { return state.test_folder == dir.string() + "/"; }},
        {"AccessToken", [&] { m.AccessToken("tok"); }, [&] { return state.access_token == "tok"; }},
    };
    for (const PutCase& c : puts) {
        SCOPED_TRACE(c.name);
        c.put();
        EXPECT_TRUE(c.landed());
    }
    std::filesystem::remove_all(dir);

    // Put and got: the named getter follows two values put by the named setter, as the
    // dispatch interface's get does, so a getter of another setting's name cannot pass.
    struct PropertyCase {
        const char* name;
        std::function<std::optional<AutomationError>(const Variant&)> put;
        std::function<Variant()> get;
        Variant first, second;
    };
    auto no_error = [](auto&& setter) {
        return [setter](const Variant& value) -> std::optional<AutomationError> {
            setter(value);
            return std::nullopt;
        };
    };
    const PropertyCase properties[] = {
        {"Security", [&](const Variant& v) { return m.Security(v); },
         [&] { return Variant(m.Security()); }, std::int32_t{3}, std::int32_t{0}},
        {"VerifyServer", [&](const Variant& v) { return m.VerifyServer(v); },
         [&] { return Variant(m.VerifyServer()); }, false, true},
        {"TrustFile", no_error([&](const Variant& v) { m.TrustFile(v); }),
         [&] { return Variant(m.TrustFile()); }, "/t.pem", ""},
        {"Timeout", [&](const Variant& v) { return m.Timeout(v); },
         [&] { return Variant(m.Timeout()); }, std::int32_t{7}, std::int32_t{0}},
        {"Charset", [&](const Variant& v) { return m.Charset(v); },
         [&] { return Variant(m.Charset()); }, "utf-8", "iso-8859-1"},
        {"Pipelining", [&](const Variant& v) { return m.Pipelining(v); },
         [&] { return Variant(m.Pipelining()); }, false, true},
        {"SkipRejected", [&](const Variant& v) { return m.SkipRejected(v); },
         [&] { return Variant(m.SkipRejected()); }, true, false},
        {"FixedDate", [&](const Variant& v) { return m.FixedDate(v); },
         [&] { return Variant(m.FixedDate()); }, "2024-01-02T03:04:05Z", ""},
        {"IdSeed", [&](const Variant& v) { return m.IdSeed(v); },
         [&] { return Variant(m.IdSeed()); }, "seed", ""},
        {"TestEnvelope", [&](const Variant& v) { return m.TestEnvelope(v); },
         [&] { return Variant(m.TestEnvelope()); }, true, false},
    };
    for (const PropertyCase& c : properties) {
        SCOPED_TRACE(c.name);
        for (const Variant& value : {c.first, c.second}) {
            EXPECT_FALSE(c.put(value).has_value());
            EXPECT_EQ(c.get(), value);
            Variant got;
            ASSERT_FALSE(GetProperty(m, c.name, got).has_value());
            EXPECT_EQ(got, value);
        }
    }
}

// The members for the message's further headers and recipients: what each takes, what it
// refuses with 380 (the value it had staying), and the text of a refused header line.
TEST_F(MemberTableTest, TheMessagesFurtherMembersTakeTheirValuesAndRefuseOthers) {
    auto mailer = Make();
    const engine::Settings& state = State();
    struct Case {
        const char* member;
        const char* value;
        int error;                // 0: taken
        const char* description;  // of the refusal, where it has a text of its own
    };
    const Case cases[] = {
        {"Headers", "X-Priority: 1\r\nList-Unsubscribe: <mailto:u@example.org>", 0, ""},
        {"Headers", "X-Priority: 1\r\nSubject: other", 380,
         "Header line 2 \"Subject: other\" names a header the message writes itself."},
        {"Headers", "bcc: hidden@example.org", 380,
         "Header line 1 \"bcc: hidden@example.org\" names a header the message writes itself."},
        {"Headers", "Content-Type: text/html", 380,
         "Header line 1 \"Content-Type: text/html\" names a header the message writes itself."},
        {"Headers", "no colon here", 380,
         "Header line 1 \"no colon here\" is not a header line (Name: value)."},
        {"Headers", "Bad Name: x", 380,
         "Header line 1 \"Bad Name: x\" does not begin with a header name (up to 76 "
         "characters of printable ASCII without spaces or \":\")."},
        {"EnvelopeFrom", "bounces@example.org", 0, ""},
        {"EnvelopeFrom", "", 0, ""},
        {"EnvelopeFrom", "no address", 380, "Invalid property value"},
        {"EnvelopeFrom", "@example.org", 380, "Invalid property value"},
        {"ReplyTo", "Desk <desk@example.org>*a@example.org", 0, ""},
        {"CcEmail", "a@example.org*b@example.org", 0, ""},
        {"CcName", "Ann*Bo", 0, ""},
        {"BccEmail", "hidden@example.org", 0, ""},
        {"TextBody", "Plain words", 0, ""},
        {"Attachments", "/tmp/a.pdf*/tmp/b.txt", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " = " + c.value);
        Variant before;
        ASSERT_FALSE(GetProperty(*mailer, c.member, before).has_value());
        std::optional<AutomationError> error = PutProperty(*mailer, c.member, Variant(c.value));
        Variant after;
        ASSERT_FALSE(GetProperty(*mailer, c.member, after).has_value());
        if (c.error == 0) {
            EXPECT_FALSE(error.has_value());
            EXPECT_EQ(after, Variant(c.value));
        } else {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->number, c.error);
            EXPECT_EQ(error->description, c.description);
            EXPECT_EQ(after, before);
        }
    }
    // What the send takes from them.
    EXPECT_EQ(state.envelope_from, "");
    ASSERT_EQ(state.user_headers.size(), 2u);
    EXPECT_EQ(state.user_headers[1].name, "List-Unsubscribe");
    EXPECT_EQ(state.user_headers[1].value, "<mailto:u@example.org>");
    EXPECT_EQ(state.cc.Addresses(), (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_EQ(state.cc.Names(), (std::vector<std::string>{"Ann", "Bo"}));
    EXPECT_EQ(state.bcc.Addresses(), std::vector<std::string>{"hidden@example.org"});
    // Cleaned as ToEmail is: what holds no "@" is no recipient.
    EXPECT_FALSE(PutProperty(*mailer, "BccEmail", Variant(" x@example.org * nobody ")));
    EXPECT_EQ(state.bcc.Addresses(), std::vector<std::string>{"x@example.org"});
}

}  // namespace
}  // namespace tarvex::automation
