/*
 * Renders the one type library description, taken from MailerTypeLibrary, in two forms: JSON and
 * IDL text. Both walk the same member tables and share the attribute lists and the version text,
 * so a change to the tables shows in both. The JSON side builds nested values through
 * InterfaceJson; the IDL side appends to one string, with small helpers for attributes, parameters
 * and quoting.
 */
#include "host/typelib_text.h"

#include <cstdio>
#include <span>
#include <string_view>

#include "automation/typelib.h"

namespace tarvex::host {
namespace {

using automation::InterfaceInfo;
using automation::MemberInfo;
using automation::MemberKind;

// The attributes the library declares for its two interfaces.
constexpr std::string_view kDispatchAttributes[] = {"hidden", "dual", "nonextensible",
                                                    "oleautomation"};
// The events are a dispinterface, reached through IDispatch alone, so dual is not among its
// attributes.
constexpr std::string_view kEventAttributes[] = {"hidden", "nonextensible"};

std::string Version(const automation::TypeLibraryInfo& library) {
    return std::to_string(library.major_version) + "." + std::to_string(library.minor_version);
}

Json Strings(std::span<const std::string_view> items) {
    Json list = Json::array();
    for (std::string_view item : items) list.push_back(item);
    return list;
}

// An argument the library leaves unnamed is null, so the count still shows.
Json ArgumentNames(std::span<const std::string_view> names) {
    Json list = Json::array();
    for (std::string_view name : names) list.push_back(name.empty() ? Json() : Json(name));
    return list;
}

// Serves both interfaces; the attributes come separately because InterfaceInfo is not asked for
// them. Members keep their table order, and one without help text gets null rather than an empty
// string.
Json InterfaceJson(const InterfaceInfo& iface, std::span<const std::string_view> attributes) {
    Json members = Json::array();
    for (const MemberInfo& member : iface.members) {
        members.push_back(Json{
            {"name", member.name},
            {"kind", automation::KindName(member.kind)},
            {"dispid", member.dispid},
            {"args", ArgumentNames(member.args)},
            {"help", member.help.empty() ? Json() : Json(member.help)},
            {"result", member.has_result},
        });
    }
    return Json{{"name", iface.name},
                {"guid", iface.guid},
                {"attributes", Strings(attributes)},
                {"members", std::move(members)}};
}

// The cast prints a negative id as its 32-bit two's complement: -4 gives 0xFFFFFFFC. That is ten
// characters and the terminator, which fit the buffer.
std::string Hex(automation::DispId dispid) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(dispid));
    return text;
}

// Quotes and backslashes get a backslash before them, so a help text containing them does not end
// the IDL string early: say "hi" becomes "say \"hi\"".
std::string Quoted(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

// The uuid comes first and each attribute brings its own leading comma, so an empty list leaves a
// valid block with the uuid alone, as the coclass uses it.
void AttributeBlock(std::string& out, std::string_view guid,
                    std::span<const std::string_view> attributes) {
    out += "    [\n      uuid(";
    out += guid;
    out += ")";
    for (std::string_view attribute : attributes) {
        out += ",\n      ";
        out += attribute;
    }
    out += "\n    ]\n";
}

// The id is always there and the rest is added when it applies. A property read with id 5 and no
// help gives [id(0x00000005), propget]; a kind that is neither get nor put has no keyword.
std::string MemberAttributes(const MemberInfo& member) {
    std::string text = "[id(" + Hex(member.dispid) + ")";
    if (member.kind == MemberKind::PropertyGet) text += ", propget";
    if (member.kind == MemberKind::PropertyPut) text += ", propput";
    if (!member.help.empty()) text += ", helpstring(" + Quoted(member.help) + ")";
    return text + "]";
}

// An unnamed argument still prints its type, so the parameter count stays right. One argument
// called Name plus a result gives [in, out] VARIANT* Name, [out, retval] VARIANT*.
std::string Parameters(const MemberInfo& member) {
    std::string text;
    for (std::string_view arg : member.args) {
        if (!text.empty()) text += ", ";
        text += "[in, out] VARIANT*";
        if (!arg.empty()) text += " " + std::string(arg);
    }
    // IDL wants the retval parameter last, so this follows the loop.
    if (member.has_result) {
        if (!text.empty()) text += ", ";
        text += "[out, retval] VARIANT*";
    }
    return text;
}

}  // namespace

Json TypeLibraryJson() {
    const automation::TypeLibraryInfo& library = automation::MailerTypeLibrary();
    // The class object nests both interfaces, the callable one under "interface" and the one it
    // raises under "events". The version is a string such as "1.0", not a number.
    return Json{{"name", library.name},
                {"version", Version(library)},
                {"guid", library.guid},
                {"lcid", 0},
                {"class",
                 {{"name", library.class_name},
                  {"guid", library.class_guid},
                  {"progid", library.progid},
                  {"interface", InterfaceJson(library.dispatch, kDispatchAttributes)},
                  {"events", InterfaceJson(library.events, kEventAttributes)}}}};
}

std::string TypeLibraryIdl() {
    const automation::TypeLibraryInfo& library = automation::MailerTypeLibrary();
    const InterfaceInfo& dispatch = library.dispatch;
    const InterfaceInfo& events = library.events;
    std::string out;
    out += "// Type library " + std::string(library.name) + " " + Version(library) +
           "; scripts create its class " + std::string(library.class_name) + " by the program id " +
           Quoted(library.progid) + ".\n";
    out += "[\n  uuid(" + std::string(library.guid) + "),\n  version(" + Version(library) +
           "),\n  lcid(0x00000000)\n]\n";
    out += "library " + std::string(library.name) + "\n{\n";
    out += "    importlib(\"stdole2.tlb\");\n\n";
    // Both interfaces are declared ahead of their definitions, so they can be named anywhere in
    // the library block.
    out += "    interface " + std::string(dispatch.name) + ";\n";
    out += "    dispinterface " + std::string(events.name) + ";\n\n";

    AttributeBlock(out, dispatch.guid, kDispatchAttributes);
    out += "    interface " + std::string(dispatch.name) + " : IDispatch {\n";
    for (const MemberInfo& member : dispatch.members) {
        out += "        " + MemberAttributes(member) + "\n";
        out += "        HRESULT " + std::string(member.name) + "(" + Parameters(member) + ");\n";
    }
    out += "    };\n\n";

    AttributeBlock(out, events.guid, kEventAttributes);
    out += "    dispinterface " + std::string(events.name) + " {\n";
    // A dispinterface body has both sections, even with no properties; every event goes under
    // methods.
    out += "        properties:\n        methods:\n";
    for (const MemberInfo& member : events.members) {
        out += "            " + MemberAttributes(member) + "\n";
        out += "            void " + std::string(member.name) + "(" + Parameters(member) + ");\n";
    }
    out += "    };\n\n";

    out += "    // program id " + Quoted(library.progid) + "\n";
    AttributeBlock(out, library.class_guid, {});
    out += "    coclass " + std::string(library.class_name) + " {\n";
    out += "        [default] interface " + std::string(dispatch.name) + ";\n";
    // The source keyword marks an interface the class calls on its listeners rather than one it
    // implements.
    out += "        [default, source] dispinterface " + std::string(events.name) + ";\n";
    out += "    };\n};\n";
    return out;
}

}  // namespace tarvex::host
