#include "automation/typelib.h"

#include "automation/mailer.h"
#include "content/text_match.h"

namespace tarvex::automation {
namespace {

using K = MemberKind;
using Args = std::vector<Variant>;
using Outcome = std::optional<AutomationError>;

// Row handlers: each adapts the dispatch form to the Mailer member of the same name. The
// member's type is spelled out, so a property read and set under one name (a getter and a
// setter overloaded) picks the right one in each of its two rows.
template <typename T, T (Mailer::*getter)() const>
Outcome Get(Mailer& mailer, Args&, Variant& result) {
    result = Variant((mailer.*getter)());
    return std::nullopt;
}

template <void (Mailer::*setter)(const Variant&)>
Outcome Put(Mailer& mailer, Args& args, Variant&) {
    (mailer.*setter)(args[0]);
    return std::nullopt;
}

// A setter whose conversion error reaches the caller.
template <Outcome (Mailer::*setter)(const Variant&)>
Outcome CheckedPut(Mailer& mailer, Args& args, Variant&) {
    return (mailer.*setter)(args[0]);
}

Outcome CallSend(Mailer& mailer, Args&, Variant&) {
    mailer.Send();
    return std::nullopt;
}

Outcome CallSendTest(Mailer& mailer, Args& args, Variant& result) {
    result = Variant(mailer.SendTest(args[0]));
    return std::nullopt;
}

Outcome CallPrepareEmail(Mailer& mailer, Args& args, Variant&) {
    mailer.PrepareEmail(args[0], args[1]);
    return std::nullopt;
}

Outcome CallSendMessage(Mailer& mailer, Args& args, Variant&) {
    mailer.SendMessage(args[0]);
    return std::nullopt;
}

// The library names no property put's value; the facade's parameters have names of their own.
constexpr std::span<const std::string_view> kNoArgs;
constexpr std::string_view kUnnamedValue[] = {""};
constexpr std::string_view kErrorInfo[] = {"ErrorInfo"};
constexpr std::string_view kPrepare[] = {"BodyText", "FileList"};
constexpr std::string_view kMessage[] = {"Message"};
constexpr std::string_view kOnFinish[] = {"Success", "sError"};
constexpr std::string_view kOnTalk[] = {"vData"};
constexpr std::string_view kTimeoutHelp =
    "Seconds allowed for each wait of a send, the connect included. Default 0: the standard "
    "limits.";
constexpr std::string_view kOnRecipient[] = {"Address", "Code", "Text"};

constexpr std::string_view kCharsetHelp =
    "Character set of texts: iso-8859-1 (default) or utf-8. Applies from the next PrepareEmail.";

// One row per member: what the library declares and what carries it out.
constexpr MemberInfo kMailerMembers[] = {
    {"Busy", K::PropertyGet, 0x68030036, kNoArgs, "", true, Get<bool, &Mailer::Busy>},
    {"FromEmail", K::PropertyPut, 0x68030035, kUnnamedValue, "Email address of sender.", false,
     Put<&Mailer::FromEmail>},
    {"FromName", K::PropertyPut, 0x68030034, kUnnamedValue, "Name of sender.", false,
     Put<&Mailer::FromName>},
    {"ToEmail", K::PropertyPut, 0x68030033, kUnnamedValue, "Email address of recipient.", false,
     Put<&Mailer::ToEmail>},
    {"ToName", K::PropertyPut, 0x68030032, kUnnamedValue, "Name of recipient.", false,
     Put<&Mailer::ToName>},
    {"Server", K::PropertyPut, 0x68030031, kUnnamedValue,
     "Server URL or name. Ex.: 192.0.2.25 or mail.example.org", false, Put<&Mailer::Server>},
    {"Subject", K::PropertyPut, 0x68030030, kUnnamedValue, "Email subject line.", false,
     Put<&Mailer::Subject>},
    {"UserName", K::PropertyPut, 0x6803002F, kUnnamedValue,
     "User name for logon, if different from FromEmail name.", false, Put<&Mailer::UserName>},
    {"Password", K::PropertyPut, 0x6803002E, kUnnamedValue, "Sender password, if nec.", false,
     Put<&Mailer::Password>},
    {"PlainText", K::PropertyPut, 0x6803002D, kUnnamedValue,
     "Boolean. Default is True,  not HTML email. ", false, Put<&Mailer::PlainText>},
    {"IsOnline", K::PropertyGet, 0x6803002C, kNoArgs, "Is Internet connection active?", true,
     Get<bool, &Mailer::IsOnline>},
    {"Port", K::PropertyPut, 0x6803002B, kUnnamedValue, "Port to use. Default is 25.", false,
     Put<&Mailer::Port>},
    {"BypassPassword", K::PropertyPut, 0x6803002A, kUnnamedValue, "", false,
     Put<&Mailer::BypassPassword>},
    {"IsConnectionProxy", K::PropertyGet, 0x68030029, kNoArgs,
     "Is Internet connection through a proxy server?", true, Get<bool, &Mailer::IsConnectionProxy>},
    {"Verbose", K::PropertyPut, 0x68030028, kUnnamedValue, "", false, CheckedPut<&Mailer::Verbose>},
    {"Send", K::Method, 0x60030037, kNoArgs, "Send email. Returns True on success.", false,
     CallSend},
    {"SendTest", K::Method, 0x60030038, kErrorInfo, "", true, CallSendTest},
    {"PrepareEmail", K::Method, 0x60030039, kPrepare, "Process text and files if any.", false,
     CallPrepareEmail},
    {"TestPathFolder", K::PropertyPut, 0x68030027, kUnnamedValue, "", false,
     Put<&Mailer::TestPathFolder>},
    {"Security", K::PropertyGet, 0x68030026, kNoArgs,
     "TLS: 0 none, 1 STARTTLS when offered (TLS at once on port 465), 2 STARTTLS required, "
     "3 TLS at once. Default is 1.",
     true, Get<std::int32_t, &Mailer::Security>},
    {"Security", K::PropertyPut, 0x68030026, kUnnamedValue,
     "TLS: 0 none, 1 STARTTLS when offered (TLS at once on port 465), 2 STARTTLS required, "
     "3 TLS at once. Default is 1.",
     false, CheckedPut<&Mailer::Security>},
    {"VerifyServer", K::PropertyGet, 0x68030025, kNoArgs,
     "Boolean. Verify the server's certificate and name. Default is True.", true,
     Get<bool, &Mailer::VerifyServer>},
    {"VerifyServer", K::PropertyPut, 0x68030025, kUnnamedValue,
     "Boolean. Verify the server's certificate and name. Default is True.", false,
     CheckedPut<&Mailer::VerifyServer>},
    {"TrustFile", K::PropertyGet, 0x68030024, kNoArgs,
     "PEM file of further trusted certificate authorities.", true,
     Get<std::string, &Mailer::TrustFile>},
    {"TrustFile", K::PropertyPut, 0x68030024, kUnnamedValue,
     "PEM file of further trusted certificate authorities.", false, Put<&Mailer::TrustFile>},
    {"AccessToken", K::PropertyPut, 0x68030023, kUnnamedValue,
     "OAuth 2.0 access token for sign-in, instead of a password.", false,
     Put<&Mailer::AccessToken>},
    {"Timeout", K::PropertyPut, 0x68030022, kUnnamedValue, kTimeoutHelp, false,
     CheckedPut<&Mailer::Timeout>},
    {"Timeout", K::PropertyGet, 0x68030022, kNoArgs, kTimeoutHelp, true,
     Get<std::int32_t, &Mailer::Timeout>},
    {"Charset", K::PropertyGet, 0x68030021, kNoArgs, kCharsetHelp, true,
     Get<std::string, &Mailer::Charset>},
    {"Charset", K::PropertyPut, 0x68030021, kUnnamedValue, kCharsetHelp, false,
     CheckedPut<&Mailer::Charset>},
    {"LastReply", K::PropertyGet, 0x68030020, kNoArgs,
     "Whole text of the server's last reply in the latest send.", true,
     Get<std::string, &Mailer::LastReply>},
    {"Pipelining", K::PropertyPut, 0x6803001F, kUnnamedValue,
     "Boolean. Default is True: commands go together where the server allows it.", false,
     CheckedPut<&Mailer::Pipelining>},
    {"Pipelining", K::PropertyGet, 0x6803001F, kNoArgs,
     "Boolean. Default is True: commands go together where the server allows it.", true,
     Get<bool, &Mailer::Pipelining>},
    {"SkipRejected", K::PropertyPut, 0x6803001E, kUnnamedValue,
     "Boolean. Default is False. True: a refused recipient is left out and the send goes on.",
     false, CheckedPut<&Mailer::SkipRejected>},
    {"SkipRejected", K::PropertyGet, 0x6803001E, kNoArgs,
     "Boolean. Default is False. True: a refused recipient is left out and the send goes on.", true,
     Get<bool, &Mailer::SkipRejected>},
    {"Rejected", K::PropertyGet, 0x6803001D, kNoArgs,
     "Recipients the server refused in the latest send, separated by *.", true,
     Get<std::string, &Mailer::Rejected>},
    {"FixedDate", K::PropertyPut, 0x6803001C, kUnnamedValue,
     "Date and time for the Date line instead of the clock's (RFC 5322 or ISO 8601). Default "
     "is empty.",
     false, CheckedPut<&Mailer::FixedDate>},
    {"FixedDate", K::PropertyGet, 0x6803001C, kNoArgs,
     "Date and time for the Date line instead of the clock's (RFC 5322 or ISO 8601). Default "
     "is empty.",
     true, Get<std::string, &Mailer::FixedDate>},
    {"IdSeed", K::PropertyPut, 0x6803001B, kUnnamedValue,
     "Text the Message-ID and Content-IDs are derived from, for reproducible test files. "
     "Default is empty.",
     false, CheckedPut<&Mailer::IdSeed>},
    {"IdSeed", K::PropertyGet, 0x6803001B, kNoArgs,
     "Text the Message-ID and Content-IDs are derived from, for reproducible test files. "
     "Default is empty.",
     true, Get<std::string, &Mailer::IdSeed>},
    {"TestEnvelope", K::PropertyPut, 0x6803001A, kUnnamedValue,
     "Boolean. SendTest also writes TestEmail.envelope. Default is False.", false,
     CheckedPut<&Mailer::TestEnvelope>},
    {"TestEnvelope", K::PropertyGet, 0x6803001A, kNoArgs,
     "Boolean. SendTest also writes TestEmail.envelope. Default is False.", true,
     Get<bool, &Mailer::TestEnvelope>},
    {"SendMessage", K::Method, 0x6003003A, kMessage,
     "Send a complete RFC 5322 message as it stands, to the recipients of ToEmail.", false,
     CallSendMessage},
};

constexpr MemberInfo kEventMembers[] = {
    {"OnFinish", K::Method, 1, kOnFinish, "Raised when email is sent or when send fails.", false},
    {"OnTalk", K::Method, 2, kOnTalk, "Reports data exchange with server - for debugging only.",
     false},
    {"OnRecipient", K::Method, 3, kOnRecipient,
     "Reports the server's reply to each recipient: address, reply code and reply text.", false},
};

constexpr TypeLibraryInfo kLibrary{
    "Tarvex",
    11,
    0,
    "6B1F3C52-8E4D-4F0A-9C27-3D5E81A4B7C1",
    "Mailer",
    "A2D47E19-5C3B-4E86-8F10-9B6C2D73E4A5",
    "Tarvex.Mailer",
    {"_Mailer", "F3C8A6D2-1B7E-4D59-A04C-7E2B95D1C368", kMailerMembers},
    {"__Mailer", "0D9E4B73-6A2C-4F18-B5E7-C41A8D3F9062", kEventMembers},
};

}  // namespace

const TypeLibraryInfo& MailerTypeLibrary() {
    return kLibrary;
}

const MemberInfo* FindMember(const InterfaceInfo& iface, std::string_view name) {
    for (const MemberInfo& member : iface.members) {
        if (content::EqualsCaseless(member.name, name)) return &member;
    }
    return nullptr;
}

const MemberInfo* FindMember(const InterfaceInfo& iface, DispId dispid) {
    for (const MemberInfo& member : iface.members) {
        if (member.dispid == dispid) return &member;
    }
    return nullptr;
}

const MemberInfo* FindMember(const InterfaceInfo& iface, DispId dispid, MemberKind kind) {
    for (const MemberInfo& member : iface.members) {
        if (member.dispid == dispid && member.kind == kind) return &member;
    }
    return nullptr;
}

const char* KindName(MemberKind kind) {
    switch (kind) {
        case MemberKind::PropertyGet:
            return "propget";
        case MemberKind::PropertyPut:
            return "propput";
        case MemberKind::Method:
            return "method";
    }
    return "";
}

}  // namespace tarvex::automation
