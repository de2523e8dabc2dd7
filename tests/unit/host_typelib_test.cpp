/*
 * Holds the type library to hand-written member tables, in its JSON form, its IDL text and its
 * lookup functions. ExpectMembers walks a table and a JSON member list side by side and passes
 * each help text to ExpectHelp. The lookup test runs the main table against the in-memory
 * interface, and the IDL test rebuilds from each row the declaration it expects and searches the
 * text for it. A change to a member's name, position, dispid, arguments, help or result therefore
 * has to be made in the tables as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "automation/typelib.h"
#include "host/typelib_text.h"

namespace tarvex::host {
namespace {

// The member tables of the interface _Mailer and the event interface __Mailer, as the
// product defines them. A null help means the member has none.
using Args = std::vector<std::optional<std::string>>;  // nothing: an unnamed argument
// One element holding nothing is not the same as an empty list: this becomes [null] in JSON, while
// {} becomes []. It must stay above kMailer, whose rows copy it, because objects in one source
// file are initialised in the order they are defined.
const Args kUnnamed = {std::nullopt};                  // a property put's one value

// One expected declaration. A property that can be both read and written takes two rows, one
// propget and one propput, with the same name and dispid.
struct Row {
    const char* name;
    const char* kind;
    // Unsigned so that it prints directly as eight hex digits for the IDL; the JSON and lookup
    // checks cast it to a signed value.
    std::uint32_t dispid;
    Args args;
    const char* help;
    // Whether the declaration ends in a retval parameter. It does not follow from kind alone:
    // SendTest and Send are both methods, yet only SendTest has one.
    bool result;
};

// A marker recognised by its address, not its characters: rows must use this variable, since a
// second literal with the same text need not compare equal. The text itself is never expected in
// the library.
const char* kServerHelp = "<Server>";  // checked by pattern below
// The texts held in constants from here on serve both the get and the put row of their property,
// so the two cannot drift apart.
const char* kTimeoutHelp =
    "Seconds allowed for each wait of a send, the connect included. Default 0: the standard "
    "limits.";
const char* kCharsetHelp =
    "Character set of texts: iso-8859-1 (default) or utf-8. Applies from the next PrepareEmail.";
const char* kPipeliningHelp =
    "Boolean. Default is True: commands go together where the server allows it.";
const char* kSkipRejectedHelp =
    "Boolean. Default is False. True: a refused recipient is left out and the send goes on.";
const char* kFixedDateHelp =
    "Date and time for the Date line instead of the clock's (RFC 5322 or ISO 8601). Default is "
    "empty.";
const char* kIdSeedHelp =
    "Text the Message-ID and Content-IDs are derived from, for reproducible test files. Default "
    "is empty.";
const char* kTestEnvelopeHelp =
    "Boolean. SendTest also writes TestEmail.envelope. Default is False.";
const char* kAuthMethodsHelp =
    "Sign-in mechanisms to use, in order of preference, separated by spaces: SCRAM-SHA-256, "
    "SCRAM-SHA-1, PLAIN, LOGIN, CRAM-MD5, XOAUTH2, OAUTHBEARER. Default is empty: LOGIN or "
    "PLAIN where offered, else the strongest one offered.";

const char* kKeepOpenHelp =
    "Seconds the connection stays open, signed in, after a send that succeeded, for the next "
    "Send to the same server and account. Default 0: QUIT at once. At most 300.";
const char* const kNotifyHelp =
    "Delivery status notifications asked for each recipient where the server offers DSN: never, "
    "or a comma list of success, failure, delay. Default is empty.";
const char* const kReturnContentHelp =
    "What a delivery status notification returns of the message: full or headers. Default is "
    "empty.";
const char* const kEnvelopeIdHelp =
    "Identifier delivery status notifications carry back (printable ASCII). Default is empty.";
const char* const kChunkingHelp =
    "Boolean. Default is True: the message goes in BDAT chunks where the server offers "
    "CHUNKING.";

const char* const kSecurityHelp =
    "TLS: 0 none, 1 STARTTLS when offered (TLS at once on port 465), 2 STARTTLS required, 3 TLS "
    "at once. Default is 1.";
const char* const kVerifyHelp =
    "Boolean. Verify the server's certificate and name. Default is True.";
const char* const kTrustHelp = "PEM file of further trusted certificate authorities.";

// Rows stand in the library's own order, because ExpectMembers pairs them with the JSON members by
// index. Dispids fall by one from property to property, 0x68030036 for Busy down to 0x6803000B for
// Chunking, while methods rise from 0x60030037 for Send to 0x6003003A for SendMessage. Where a
// property has two rows, either the get or the put may come first: Security starts with its get,
// Timeout with its put.
const std::vector<Row> kMailer = {
    {"Busy", "propget", 0x68030036, {}, nullptr, true},
    {"FromEmail", "propput", 0x68030035, kUnnamed, "Email address of sender.", false},
    {"FromName", "propput", 0x68030034, kUnnamed, "Name of sender.", false},
    {"ToEmail", "propput", 0x68030033, kUnnamed, "Email address of recipient.", false},
    {"ToName", "propput", 0x68030032, kUnnamed, "Name of recipient.", false},
    {"Server", "propput", 0x68030031, kUnnamed, kServerHelp, false},
    {"Subject", "propput", 0x68030030, kUnnamed, "Email subject line.", false},
    {"UserName", "propput", 0x6803002F, kUnnamed,
     "User name for logon, if different from FromEmail name.", false},
    {"Password", "propput", 0x6803002E, kUnnamed, "Sender password, if nec.", false},
    {"PlainText", "propput", 0x6803002D, kUnnamed, "Boolean. Default is True,  not HTML email. ",
     false},
    {"IsOnline", "propget", 0x6803002C, {}, "Is Internet connection active?", true},
    {"Port", "propput", 0x6803002B, kUnnamed, "Port to use. Default is 25.", false},
    {"BypassPassword", "propput", 0x6803002A, kUnnamed, nullptr, false},
    {"IsConnectionProxy",
     "propget",
     0x68030029,
     {},
     "Is Internet connection through a proxy server?",
     true},
    {"Verbose", "propput", 0x68030028, kUnnamed, nullptr, false},
    {"Send", "method", 0x60030037, {}, "Send email. Returns True on success.", false},
    {"SendTest", "method", 0x60030038, {"ErrorInfo"}, nullptr, true},
    {"PrepareEmail",
     "method",
     0x60030039,
     {"BodyText", "FileList"},
     "Process text and files if any.",
     false},
    {"TestPathFolder", "propput", 0x68030027, kUnnamed, nullptr, false},
    {"Security", "propget", 0x68030026, {}, kSecurityHelp, true},
    {"Security", "propput", 0x68030026, kUnnamed, kSecurityHelp, false},
    {"VerifyServer", "propget", 0x68030025, {}, kVerifyHelp, true},
    {"VerifyServer", "propput", 0x68030025, kUnnamed, kVerifyHelp, false},
    {"TrustFile", "propget", 0x68030024, {}, kTrustHelp, true},
    {"TrustFile", "propput", 0x68030024, kUnnamed, kTrustHelp, false},
    {"AccessToken", "propput", 0x68030023, kUnnamed,
     "OAuth 2.0 access token for sign-in, instead of a password.", false},
    {"Timeout", "propput", 0x68030022, kUnnamed, kTimeoutHelp, false},
    {"Timeout", "propget", 0x68030022, {}, kTimeoutHelp, true},
    {"Charset", "propget", 0x68030021, {}, kCharsetHelp, true},
    {"Charset", "propput", 0x68030021, kUnnamed, kCharsetHelp, false},
    {"LastReply",
     "propget",
     0x68030020,
     {},
     "Whole text of the server's last reply in the latest send.",
     true},
    {"Pipelining", "propput", 0x6803001F, kUnnamed, kPipeliningHelp, false},
    {"Pipelining", "propget", 0x6803001F, {}, kPipeliningHelp, true},
    {"SkipRejected", "propput", 0x6803001E, kUnnamed, kSkipRejectedHelp, false},
    {"SkipRejected", "propget", 0x6803001E, {}, kSkipRejectedHelp, true},
    {"Rejected",
     "propget",
     0x6803001D,
     {},
     "Recipients the server refused in the latest send, separated by *.",
     true},
    {"FixedDate", "propput", 0x6803001C, kUnnamed, kFixedDateHelp, false},
    {"FixedDate", "propget", 0x6803001C, {}, kFixedDateHelp, true},
    {"IdSeed", "propput", 0x6803001B, kUnnamed, kIdSeedHelp, false},
    {"IdSeed", "propget", 0x6803001B, {}, kIdSeedHelp, true},
    {"TestEnvelope", "propput", 0x6803001A, kUnnamed, kTestEnvelopeHelp, false},
    {"TestEnvelope", "propget", 0x6803001A, {}, kTestEnvelopeHelp, true},
    {"CcEmail", "propput", 0x68030019, kUnnamed,
     "Email addresses of copy recipients, separated by *. Default is empty.", false},
    {"CcEmail",
     "propget",
     0x68030019,
     {},
     "Email addresses of copy recipients, separated by *. Default is empty.",
     true},
    {"CcName", "propput", 0x68030018, kUnnamed,
     "Names of copy recipients, separated by *, in the order of CcEmail.", false},
    {"CcName",
     "propget",
     0x68030018,
     {},
     "Names of copy recipients, separated by *, in the order of CcEmail.",
     true},
    {"BccEmail", "propput", 0x68030017, kUnnamed,
     "Email addresses of blind copy recipients, separated by *: named in no header. Default is "
     "empty.",
     false},
    {"BccEmail",
     "propget",
     0x68030017,
     {},
     "Email addresses of blind copy recipients, separated by *: named in no header. Default is "
     "empty.",
     true},
    {"ReplyTo", "propput", 0x68030016, kUnnamed,
     "Addresses replies go to, separated by *, each an address or Name <address>. Default is "
     "empty.",
     false},
    {"ReplyTo",
     "propget",
     0x68030016,
     {},
     "Addresses replies go to, separated by *, each an address or Name <address>. Default is "
     "empty.",
     true},
    {"EnvelopeFrom", "propput", 0x68030015, kUnnamed,
     "Address for MAIL FROM, where bounces go. Default is empty: FromEmail.", false},
    {"EnvelopeFrom",
     "propget",
     0x68030015,
     {},
     "Address for MAIL FROM, where bounces go. Default is empty: FromEmail.",
     true},
    {"Headers", "propput", 0x68030014, kUnnamed,
     "Further header lines, Name: value, separated by CR LF. Default is empty.", false},
    {"Headers",
     "propget",
     0x68030014,
     {},
     "Further header lines, Name: value, separated by CR LF. Default is empty.",
     true},
    {"TextBody", "propput", 0x68030013, kUnnamed,
     "Plain-text alternative of an HTML email. Default is empty: a fixed notice. Applies from the "
     "next PrepareEmail.",
     false},
    {"TextBody",
     "propget",
     0x68030013,
     {},
     "Plain-text alternative of an HTML email. Default is empty: a fixed notice. Applies from the "
     "next PrepareEmail.",
     true},
    {"Attachments", "propput", 0x68030012, kUnnamed,
     "Files attached beside the inline images of an HTML email, separated by *. Applies from the "
     "next PrepareEmail.",
     false},
    {"Attachments",
     "propget",
     0x68030012,
     {},
     "Files attached beside the inline images of an HTML email, separated by *. Applies from the "
     "next PrepareEmail.",
     true},
    {"SendMessage",
     "method",
     0x6003003A,
     {"Message"},
     "Send a complete RFC 5322 message as it stands, to the recipients of ToEmail.",
     false},
    {"DataReply",
     "propget",
     0x68030011,
     {},
     "Whole text of the server's reply to the end of data in the latest send.",
     true},
    {"AuthMethods", "propput", 0x68030010, kUnnamed, kAuthMethodsHelp, false},
    {"AuthMethods", "propget", 0x68030010, {}, kAuthMethodsHelp, true},
    {"KeepOpen", "propput", 0x6803000F, kUnnamed, kKeepOpenHelp, false},
    {"KeepOpen", "propget", 0x6803000F, {}, kKeepOpenHelp, true},
    {"Notify", "propput", 0x6803000E, kUnnamed, kNotifyHelp, false},
    {"Notify", "propget", 0x6803000E, {}, kNotifyHelp, true},
    {"ReturnContent", "propput", 0x6803000D, kUnnamed, kReturnContentHelp, false},
    {"ReturnContent", "propget", 0x6803000D, {}, kReturnContentHelp, true},
    {"EnvelopeId", "propput", 0x6803000C, kUnnamed, kEnvelopeIdHelp, false},
    {"EnvelopeId", "propget", 0x6803000C, {}, kEnvelopeIdHelp, true},
    {"Chunking", "propput", 0x6803000B, kUnnamed, kChunkingHelp, false},
    {"Chunking", "propget", 0x6803000B, {}, kChunkingHelp, true},
};

// Events have dispids of their own, counted from 1, and none has a result.
const std::vector<Row> kEvents = {
    {"OnFinish",
     "method",
     1,
     {"Success", "sError"},
     "Raised when email is sent or when send fails.",
     false},
    {"OnTalk",
     "method",
     2,
     {"vData"},
     "Reports data exchange with server - for debugging only.",
     false},
    {"OnRecipient",
     "method",
     3,
     {"Address", "Code", "Text"},
     "Reports the server's reply to each recipient: address, reply code and reply text.",
     false},
};

// Checks a help text in one of three ways: a null help demands a JSON null, the Server marker
// demands a match with a pattern, and other texts must be equal. The null test comes first, so the
// later branches always have a string.
void ExpectHelp(const Row& row, const Json& help) {
    if (row.help == nullptr) {
        EXPECT_TRUE(help.is_null()) << row.name;
    } else if (row.help == kServerHelp) {
        // "Server URL or name. Ex.: " with an example dotted address and host name.
        static const std::regex pattern(
            R"(Server URL or name\. Ex\.: .*\b\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}\b.*[A-Za-z][-A-Za-z0-9]*\.[A-Za-z].*)");
        // Reading a string out of another JSON type would throw, so the type is settled first.
        // ASSERT leaves only this helper; the caller's loop goes on to the next row.
        ASSERT_TRUE(help.is_string()) << row.name;
        EXPECT_TRUE(std::regex_match(help.get<std::string>(), pattern)) << help;
    } else {
        // The C string is converted to a JSON string and compared by content, not by pointer.
        EXPECT_EQ(help, row.help) << row.name;
    }
}

// Requires the same members in the same order, with nothing missing and nothing extra.
void ExpectMembers(const Json& iface, const std::vector<Row>& rows) {
    const Json& members = iface.at("members");
    // Stops here on a difference, because the loop indexes both lists with the same counter. The
    // return ends only this call, so a mismatch in the interface does not keep the events from
    // being checked.
    ASSERT_EQ(members.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const Json& member = members[i];
        // Reports the index instead of the name: after an insertion or a swap, the position is
        // what shows where the lists part.
        EXPECT_EQ(member.at("name"), row.name) << i;
        EXPECT_EQ(member.at("kind"), row.kind) << row.name;
        // JSON carries the dispid as a signed number. The values in the tables all have the top
        // bit clear, so the cast leaves them unchanged: 0x68030036 is 1745027126 either way.
        EXPECT_EQ(member.at("dispid").get<std::int64_t>(), static_cast<std::int32_t>(row.dispid))
            << row.name;
        // Starts as an explicit array so that a member without arguments gives [] and not null. An
        // unnamed argument adds a null: Server's put gives [null], PrepareEmail gives
        // ["BodyText","FileList"].
        Json args = Json::array();
        for (const auto& arg : row.args) args.push_back(arg ? Json(*arg) : Json());
        EXPECT_EQ(member.at("args"), args) << row.name;
        EXPECT_EQ(member.at("result"), row.result) << row.name;
        ExpectHelp(row, member.at("help"));
    }
}

TEST(TypelibTest, TheJsonLibraryHoldsExactlyTheMemberTables) {
    Json library = TypeLibraryJson();
    EXPECT_EQ(library.at("name"), "Tarvex");
    EXPECT_EQ(library.at("version"), "11.0");
    EXPECT_EQ(library.at("lcid"), 0);
    // A reference into library, which therefore has to outlive it and stay unmodified.
    const Json& mailer = library.at("class");
    EXPECT_EQ(mailer.at("name"), "Mailer");
    EXPECT_EQ(mailer.at("progid"), "Tarvex.Mailer");
    EXPECT_EQ(mailer.at("interface").at("name"), "_Mailer");
    EXPECT_EQ(mailer.at("events").at("name"), "__Mailer");
    ExpectMembers(mailer.at("interface"), kMailer);
    ExpectMembers(mailer.at("events"), kEvents);

    // Four distinct fixed GUIDs, written 8-4-4-4-12 in hex.
    static const std::regex guid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    // Copies, so the sorting below does not touch library, which is compared once more at the end.
    std::vector<std::string> guids{library.at("guid"), mailer.at("guid"),
                                   mailer.at("interface").at("guid"),
                                   mailer.at("events").at("guid")};
    // The pattern accepts capital hex digits only.
    for (const std::string& g : guids) EXPECT_TRUE(std::regex_match(g, guid)) << g;
    // unique drops only neighbouring duplicates, so equal GUIDs must first be brought together. If
    // it returns the old end, nothing was dropped and all four differ.
    std::sort(guids.begin(), guids.end());
    EXPECT_EQ(std::unique(guids.begin(), guids.end()), guids.end());
    // A second call must give the same value, which GUIDs generated on each call would not.
    EXPECT_EQ(TypeLibraryJson(), library);
}

TEST(TypelibTest, MembersAreFoundByNameWithoutRegardToCaseAndByDispid) {
    const automation::InterfaceInfo& iface = automation::MailerTypeLibrary().dispatch;
    for (const Row& row : kMailer) {
        std::string lower = row.name;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, and plain char may be signed.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const automation::MemberInfo* by_name = automation::FindMember(iface, lower);
        // Stops the test before the pointer is followed.
        ASSERT_NE(by_name, nullptr) << row.name;
        // The search used the lower-case form, yet the entry found has to carry the spelling of
        // the table.
        EXPECT_EQ(by_name->name, row.name);
        // Compares addresses: both searches must end at the same entry. For a property with two
        // rows this holds for either row, so Security's get and put, both 0x68030026, lead to one
        // entry.
        EXPECT_EQ(automation::FindMember(iface, static_cast<automation::DispId>(row.dispid)),
                  by_name);
    }
    // A name that is no member gives a null pointer.
    EXPECT_EQ(automation::FindMember(iface, "Recipients"), nullptr);
}

TEST(TypelibTest, TheIdlTextDeclaresEveryMember) {
    std::string idl = TypeLibraryIdl();
    Json library = TypeLibraryJson();
    const Json& mailer = library.at("class");
    // The GUIDs are taken from the JSON form, so this also ties the two forms of the library
    // together.
    for (const std::string& guid :
         {library.at("guid").get<std::string>(), mailer.at("guid").get<std::string>(),
          mailer.at("interface").at("guid").get<std::string>(),
          mailer.at("events").at("guid").get<std::string>()}) {
        EXPECT_NE(idl.find("uuid(" + guid + ")"), std::string::npos) << guid;
    }
    for (const char* part :
         {"version(11.0)", "library Tarvex", "interface _Mailer : IDispatch",
          "dispinterface __Mailer", "coclass Mailer", "\"Tarvex.Mailer\"",
          "[default] interface _Mailer;", "[default, source] dispinterface __Mailer;"}) {
        EXPECT_NE(idl.find(part), std::string::npos) << part;
    }
    // Rebuilds a row's expected attributes and signature and looks for them in the IDL text. The
    // caller supplies the return type with its trailing space, as it differs between the interface
    // and its events.
    auto declared = [&](const Row& row, const char* returns) {
        // Ten characters and the terminating zero are written, so 16 bytes suffice. The padding
        // matters for the events: dispid 1 becomes 0x00000001.
        char id[16];
        std::snprintf(id, sizeof id, "0x%08X", row.dispid);
        // The bracket is left open because further attributes may follow. For properties the kind
        // is added, as in "[id(0x68030026), propget", since the dispid alone would not tell the
        // get from the put.
        std::string attributes = std::string("[id(") + id + ")";
        if (std::string(row.kind) != "method") attributes += std::string(", ") + row.kind;
        std::string params;
        for (const auto& arg : row.args) {
            // The separator is chosen while params still holds only the earlier arguments, so the
            // first one gets none. An unnamed argument ends at the type.
            params += (params.empty() ? "" : ", ") + std::string("[in, out] VARIANT*");
            if (arg) params += " " + *arg;
        }
        // The return value comes last, after the arguments. SendTest thus expects "HRESULT
        // SendTest([in, out] VARIANT* ErrorInfo, [out, retval] VARIANT*);".
        if (row.result)
            params += (params.empty() ? "" : ", ") + std::string("[out, retval] VARIANT*");
        std::string signature = std::string(returns) + row.name + "(" + params + ");";
        std::size_t at = idl.find(attributes);
        EXPECT_NE(at, std::string::npos) << row.name;
        // Searching from the attributes onwards means a signature standing only before them does
        // not count. If the attributes were not found, at is npos and this search fails too,
        // without reading out of range.
        EXPECT_NE(idl.find(signature, at), std::string::npos) << signature;
        // Server's marker is skipped because its text is not in the library. The help texts hold
        // no quotes or backslashes, so they can be sought as they are; the search covers the whole
        // IDL and does not tie a text to its member.
        if (row.help != nullptr && row.help != kServerHelp) {
            EXPECT_NE(idl.find(std::string("helpstring(\"") + row.help + "\")"), std::string::npos)
                << row.name;
        }
    };
    // Methods and properties of the interface return HRESULT, while events are declared void.
    for (const Row& row : kMailer) declared(row, "HRESULT ");
    for (const Row& row : kEvents) declared(row, "void ");
}

}  // namespace
}  // namespace tarvex::host
