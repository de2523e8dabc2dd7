#include "automation/typelib.h"

#include <array>
#include <cstddef>
#include <utility>

#include "automation/mailer.h"
#include "automation/setting_rows.h"
#include "content/text_match.h"

namespace tarvex::automation {
namespace {

using K = MemberKind;
using Args = std::vector<Variant>;
using S = engine::Settings;
using enum Refusal;

// Handlers of the members that are no settings: each adapts the dispatch form to the Mailer
// member of the same name.
template <typename T, T (Mailer::*getter)() const>
Outcome Get(Mailer& mailer, Args&, Variant& result) {
    // Wraps the getter's value in a Variant, so the getter must return a type a Variant can be
    // made from. This cannot fail: on a terminated object the getter gives its default.
    result = Variant((mailer.*getter)());
    return std::nullopt;
}

// Reports no error whatever becomes of the send, and leaves the result empty. Success or failure
// reaches the client as OnFinish.
Outcome CallSend(Mailer& mailer, Args&, Variant&) {
    mailer.Send();
    return std::nullopt;
}

// SendTest writes its error text into args[0], the caller's own vector, which is how ErrorInfo
// gets back to the client. A file that could not be written is therefore a number in the result,
// not an automation error.
Outcome CallSendTest(Mailer& mailer, Args& args, Variant& result) {
    result = Variant(mailer.SendTest(args[0]));
    return std::nullopt;
}

Outcome CallSendMessage(Mailer& mailer, Args& args, Variant&) {
    mailer.SendMessage(args[0]);
    return std::nullopt;
}

// Body first, file list second, in the order kPrepare declares them. Its two entries make Invoke
// insist on two arguments, so both can be indexed here.
Outcome CallPrepareEmail(Mailer& mailer, Args& args, Variant&) {
    mailer.PrepareEmail(args[0], args[1]);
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
// Same order as the vector built in Mailer::OnRecipient.
constexpr std::string_view kOnRecipient[] = {"Address", "Code", "Text"};

// Which rows of the type library a member has, in the library's order. A setting added now is
// PutGet: put and got, its put row first.
enum class Rows { Get, Put, GetPut, PutGet, Method };

constexpr bool IsSetting(Rows rows) {
    return rows == Rows::Put || rows == Rows::GetPut || rows == Rows::PutGet;
}

// One member: a setting (its access to the Settings) or another member (its handler).
struct MemberRow {
    std::string_view name;
    DispId dispid;
    Rows rows;
    SettingAccess setting;
    MemberHandler invoke;
    std::span<const std::string_view> args;
    bool has_result;
    std::string_view help;
};

constexpr MemberRow Setting(std::string_view name, DispId dispid, Rows rows, SettingAccess setting,
                            std::string_view help) {
    return {name, dispid, rows, setting, nullptr, {}, false, help};
}

// A property that reports state rather than holding a setting: read only.
constexpr MemberRow State(std::string_view name, DispId dispid, MemberHandler get,
                          std::string_view help) {
    return {name, dispid, Rows::Get, {}, get, kNoArgs, true, help};
}

constexpr MemberRow Method(std::string_view name, DispId dispid,
                           std::span<const std::string_view> args, bool has_result,
                           MemberHandler call, std::string_view help) {
    return {name, dispid, Rows::Method, {}, call, args, has_result, help};
}

// One row per member, in interface order. A setting's row names its field (or the function
// that stores it), its conversion, what a value it cannot take gives, and its check.
constexpr MemberRow kMemberRows[] = {
    State("Busy", 0x68030036, Get<bool, &Mailer::Busy>, ""),
    Setting("FromEmail", 0x68030035, Rows::Put, Field<&S::sender, CleanText, Ignored>,
            "Email address of sender."),
    Setting("FromName", 0x68030034, Rows::Put, Field<&S::sender_name, CleanText, Ignored>,
            "Name of sender."),
    Setting("ToEmail", 0x68030033, Rows::Put, Field<StoreRecipients, Text, Ignored>,
            "Email address of recipient."),
    Setting("ToName", 0x68030032, Rows::Put, Field<StoreRecipientNames, Text, Ignored>,
            "Name of recipient."),
    Setting("Server", 0x68030031, Rows::Put, Field<&S::server, CleanText, Ignored>,
            "Server URL or name. Ex.: 192.0.2.25 or mail.example.org"),
    Setting("Subject", 0x68030030, Rows::Put, Field<&S::subject, CleanText, Ignored>,
            "Email subject line."),
    Setting("UserName", 0x6803002F, Rows::Put, Field<StoreUser, CleanText, Ignored>,
            "User name for logon, if different from FromEmail name."),
    Setting("Password", 0x6803002E, Rows::Put, Field<StorePassword, TrimmedText, Ignored>,
            "Sender password, if nec."),
    Setting("PlainText", 0x6803002D, Rows::Put, Field<&S::plain_text, Flag, Ignored>,
            "Boolean. Default is True,  not HTML email. "),
    State("IsOnline", 0x6803002C, Get<bool, &Mailer::IsOnline>, "Is Internet connection active?"),
    Setting("Port", 0x6803002B, Rows::Put, Field<&S::port, NumericWhole, Ignored>,
            "Port to use. Default is 25."),
    Setting("BypassPassword", 0x6803002A, Rows::Put, Field<&S::bypass_password, FlagOrFalse>, ""),
    State("IsConnectionProxy", 0x68030029, Get<bool, &Mailer::IsConnectionProxy>,
          "Is Internet connection through a proxy server?"),
    Setting("Verbose", 0x68030028, Rows::Put, Field<&S::verbose, Flag, Reported>, ""),
    Method("Send", 0x60030037, kNoArgs, false, CallSend, "Send email. Returns True on success."),
    Method("SendTest", 0x60030038, kErrorInfo, true, CallSendTest, ""),
    Method("PrepareEmail", 0x60030039, kPrepare, false, CallPrepareEmail,
           "Process text and files if any."),
    Setting("TestPathFolder", 0x68030027, Rows::Put, {nullptr, WriteTestFolder}, ""),
    Setting("Security", 0x68030026, Rows::GetPut,
            Field<&S::security, Whole, Invalid, SecurityLevel>,
            "TLS: 0 none, 1 STARTTLS when offered (TLS at once on port 465), 2 STARTTLS "
            "required, 3 TLS at once. Default is 1."),
    Setting("VerifyServer", 0x68030025, Rows::GetPut, Field<&S::verify_server, Flag>,
            "Boolean. Verify the server's certificate and name. Default is True."),
    Setting("TrustFile", 0x68030024, Rows::GetPut, Field<&S::trust_file, CleanText, Ignored>,
            "PEM file of further trusted certificate authorities."),
    // A token is Base64-like text: no blank or line break belongs to it.
    Setting("AccessToken", 0x68030023, Rows::Put, Field<&S::access_token, CleanText, Ignored>,
            "OAuth 2.0 access token for sign-in, instead of a password."),
    Setting("Timeout", 0x68030022, Rows::PutGet, Field<&S::timeout, Whole, Invalid, NotNegative>,
            "Seconds allowed for each wait of a send, the connect included. Default 0: the "
            "standard limits."),
    Setting("Charset", 0x68030021, Rows::GetPut, Field<&S::charset, CharsetNamed>,
            "Character set of texts: iso-8859-1 (default) or utf-8. Applies from the next "
            "PrepareEmail."),
    State("LastReply", 0x68030020, Get<std::string, &Mailer::LastReply>,
          "Whole text of the server's last reply in the latest send."),
    Setting("Pipelining", 0x6803001F, Rows::PutGet, Field<&S::pipelining, Flag>,
            "Boolean. Default is True: commands go together where the server allows it."),
    Setting("SkipRejected", 0x6803001E, Rows::PutGet, Field<&S::skip_rejected, Flag>,
            "Boolean. Default is False. True: a refused recipient is left out and the send "
            "goes on."),
    State("Rejected", 0x6803001D, Get<std::string, &Mailer::Rejected>,
          "Recipients the server refused in the latest send, separated by *."),
    Setting("FixedDate", 0x6803001C, Rows::PutGet,
            {ReadField<&S::fixed_date>, WriteTo<StoreFixedDate, DateTime>},
            "Date and time for the Date line instead of the clock's (RFC 5322 or ISO 8601). "
            "Default is empty."),
    Setting("IdSeed", 0x6803001B, Rows::PutGet, {ReadIdSeed, WriteTo<StoreIdSeed, Text>},
            "Text the Message-ID and Content-IDs are derived from, for reproducible test "
            "files. Default is empty."),
    Setting("TestEnvelope", 0x6803001A, Rows::PutGet, Field<&S::test_envelope, Flag>,
            "Boolean. SendTest also writes TestEmail.envelope. Default is False."),
    Setting("CcEmail", 0x68030019, Rows::PutGet, {ReadCc, WriteTo<StoreCc, Text>},
            "Email addresses of copy recipients, separated by *. Default is empty."),
    Setting("CcName", 0x68030018, Rows::PutGet, {ReadCcNames, WriteTo<StoreCcNames, Text>},
            "Names of copy recipients, separated by *, in the order of CcEmail."),
    Setting("BccEmail", 0x68030017, Rows::PutGet, {ReadBcc, WriteTo<StoreBcc, Text>},
            "Email addresses of blind copy recipients, separated by *: named in no header. "
            "Default is empty."),
    Setting("ReplyTo", 0x68030016, Rows::PutGet, Field<&S::reply_to, CleanText>,
            "Addresses replies go to, separated by *, each an address or Name <address>. "
            "Default is empty."),
    Setting("EnvelopeFrom", 0x68030015, Rows::PutGet,
            Field<&S::envelope_from, CleanText, Invalid, EmptyOrAddress>,
            "Address for MAIL FROM, where bounces go. Default is empty: FromEmail."),
    Setting("Headers", 0x68030014, Rows::PutGet, {ReadField<&S::headers>, WriteHeaders},
            "Further header lines, Name: value, separated by CR LF. Default is empty."),
    Setting("TextBody", 0x68030013, Rows::PutGet, Field<&S::text_body, Text>,
            "Plain-text alternative of an HTML email. Default is empty: a fixed notice. "
            "Applies from the next PrepareEmail."),
    Setting("Attachments", 0x68030012, Rows::PutGet, Field<&S::attachments, Text>,
            "Files attached beside the inline images of an HTML email, separated by *. "
            "Applies from the next PrepareEmail."),
    Method("SendMessage", 0x6003003A, kMessage, false, CallSendMessage,
           "Send a complete RFC 5322 message as it stands, to the recipients of ToEmail."),
    State("DataReply", 0x68030011, Get<std::string, &Mailer::DataReply>,
          "Whole text of the server's reply to the end of data in the latest send."),
    Setting("AuthMethods", 0x68030010, Rows::PutGet,
            Field<&S::auth_methods, CleanText, Invalid, MechanismList>,
            "Sign-in mechanisms to use, in order of preference, separated by spaces: "
            "SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN, CRAM-MD5, XOAUTH2, OAUTHBEARER. Default "
            "is empty: LOGIN or PLAIN where offered, else the strongest one offered."),
    Setting("KeepOpen", 0x6803000F, Rows::PutGet,
            Field<&S::keep_open, Whole, Invalid, KeepOpenSeconds>,
            "Seconds the connection stays open, signed in, after a send that succeeded, for the "
            "next Send to the same server and account. Default 0: QUIT at once. At most 300."),
    Setting("Notify", 0x6803000E, Rows::PutGet, Field<&S::notify, NotifyKeywords>,
            "Delivery status notifications asked for each recipient where the server offers "
            "DSN: never, or a comma list of success, failure, delay. Default is empty."),
    Setting("ReturnContent", 0x6803000D, Rows::PutGet,
            Field<&S::return_content, ReturnContentKeyword>,
            "What a delivery status notification returns of the message: full or headers. "
            "Default is empty."),
    Setting("EnvelopeId", 0x6803000C, Rows::PutGet, Field<&S::envelope_id, EnvelopeIdText>,
            "Identifier delivery status notifications carry back (printable ASCII). Default "
            "is empty."),
    Setting("Chunking", 0x6803000B, Rows::PutGet, Field<&S::chunking, Flag>,
            "Boolean. Default is True: the message goes in BDAT chunks where the server "
            "offers CHUNKING."),
};

// The handlers of a setting's two rows, from its row in the table.
template <std::size_t row>
Outcome GetSetting(Mailer& mailer, Args&, Variant& result) {
    result = SettingRows::Read(mailer, kMemberRows[row].setting);
    return std::nullopt;
}

template <std::size_t row>
Outcome PutSetting(Mailer& mailer, Args& args, Variant&) {
    return SettingRows::Write(mailer, kMemberRows[row].setting, args[0]);
}

constexpr std::size_t LibraryRowCount(Rows rows) {
    return rows == Rows::GetPut || rows == Rows::PutGet ? 2 : 1;
}

constexpr std::size_t kLibraryRowCount = [] {
    std::size_t count = 0;
    for (const MemberRow& row : kMemberRows) count += LibraryRowCount(row.rows);
    return count;
}();

using LibraryRows = std::array<MemberInfo, kLibraryRowCount>;

// A setting's one row gives its get and put rows; any other member's row gives its own.
template <std::size_t row>
constexpr void AppendLibraryRows(LibraryRows& out, std::size_t& at) {
    constexpr const MemberRow& member = kMemberRows[row];
    const MemberInfo get{member.name, K::PropertyGet, member.dispid,   kNoArgs,
                         member.help, true,           &GetSetting<row>};
    const MemberInfo put{member.name, K::PropertyPut, member.dispid,   kUnnamedValue,
                         member.help, false,          &PutSetting<row>};
    switch (member.rows) {
        case Rows::Put:
            out[at++] = put;
            break;
        case Rows::GetPut:
            out[at++] = get;
            out[at++] = put;
            break;
        case Rows::PutGet:
            out[at++] = put;
            out[at++] = get;
            break;
        case Rows::Get:
        case Rows::Method:
            out[at++] = {member.name,   member.rows == Rows::Get ? K::PropertyGet : K::Method,
                         member.dispid, member.args,
                         member.help,   member.has_result,
                         member.invoke};
            break;
    }
}

template <std::size_t... row>
constexpr LibraryRows ExpandRows(std::index_sequence<row...>) {
    LibraryRows out{};
    std::size_t at = 0;
    (AppendLibraryRows<row>(out, at), ...);
    return out;
}

// The interface's rows as the type library declares them and Invoke carries them out.
constexpr LibraryRows kMailerMembers =
    ExpandRows(std::make_index_sequence<std::size(kMemberRows)>{});

constexpr bool SameNameCaseless(std::string_view name, std::string_view other) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (name.size() != other.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(name[i]) != lower(other[i])) return false;
    }
    return true;
}

// Lookup by name and by DISPID finds one member; a setting's two rows come from its one row.
constexpr bool NamesAndDispidsAreUnique() {
    for (std::size_t i = 0; i < std::size(kMemberRows); ++i) {
        for (std::size_t j = i + 1; j < std::size(kMemberRows); ++j) {
            if (kMemberRows[i].dispid == kMemberRows[j].dispid) return false;
            if (SameNameCaseless(kMemberRows[i].name, kMemberRows[j].name)) return false;
        }
    }
    return true;
}
static_assert(NamesAndDispidsAreUnique(), "two members share a name or a DISPID");

// These rows name no handler, since events are raised through the connection point and not invoked
// on the object. Mailer finds them by name and uses the result unchecked, so a name changed here
// must be changed there as well. The ids 1 to 3 are separate from the members' DISPIDs, because a
// lookup searches one interface at a time.
constexpr MemberInfo kEventMembers[] = {
    {"OnFinish", K::Method, 1, kOnFinish, "Raised when email is sent or when send fails.", false},
    {"OnTalk", K::Method, 2, kOnTalk, "Reports data exchange with server - for debugging only.",
     false},
    {"OnRecipient", K::Method, 3, kOnRecipient,
     "Reports the server's reply to each recipient: address, reply code and reply text.", false},
};

// Filled by position, so the entries must follow the order of the struct's fields. The program id
// is the one Runtime registers the Mailer class under. The member table belongs to the interface
// clients invoke, the event table to the one their sinks receive.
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

// The tables are constants that last as long as the program, so the reference, and any MemberInfo
// pointer found through it, stays valid after every Mailer is gone.
const TypeLibraryInfo& MailerTypeLibrary() {
    return kLibrary;
}

const SettingAccess* FindSetting(std::string_view name) {
    for (const MemberRow& row : kMemberRows) {
        if (row.name == name && IsSetting(row.rows)) {
            return &row.setting;
        }
    }
    return nullptr;
}

// Returns the first row that matches, without regard to case. For a property with two rows that
// may be the get or the put, but both carry the same DISPID, so turning a name into an id works
// with either: "timeout" finds the put row and yields 0x68030022, the id of the get row too.
const MemberInfo* FindMember(const InterfaceInfo& iface, std::string_view name) {
    for (const MemberInfo& member : iface.members) {
        if (content::EqualsCaseless(member.name, name)) return &member;
    }
    return nullptr;
}

// Takes the first row with the id, whatever its kind. Security's id gives the get row and
// Timeout's the put row, because that is their order in the table; a caller to whom the kind
// matters needs the overload below.
const MemberInfo* FindMember(const InterfaceInfo& iface, DispId dispid) {
    for (const MemberInfo& member : iface.members) {
        if (member.dispid == dispid) return &member;
    }
    return nullptr;
}

// The lookup Mailer::Invoke uses. An id that exists in another kind only is not found: asking for
// Password, 0x6803002E, as a property get gives null, which Invoke turns into error 438. That is
// how a property without a get row stays unreadable.
const MemberInfo* FindMember(const InterfaceInfo& iface, DispId dispid, MemberKind kind) {
    for (const MemberInfo& member : iface.members) {
        if (member.dispid == dispid && member.kind == kind) return &member;
    }
    return nullptr;
}

const char* KindName(MemberKind kind) {
    // With no default case, a compiler that checks enum switches can point out a kind added later
    // and not named here.
    switch (kind) {
        case MemberKind::PropertyGet:
            return "propget";
        case MemberKind::PropertyPut:
            return "propput";
        case MemberKind::Method:
            return "method";
    }
    // Reached only by a value that is none of the kinds above; callers get an empty string, never
    // null.
    return "";
}

}  // namespace tarvex::automation
