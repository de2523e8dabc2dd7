#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "variant.h"

namespace tarvex::automation {

class Mailer;

using DispId = std::int32_t;

enum class MemberKind { PropertyGet, PropertyPut, Method };

// Carries out one member on an object: the arguments, as many as the member has, are in-out;
// a member with a result sets it.
using MemberHandler = std::optional<AutomationError> (*)(Mailer& object, std::vector<Variant>& args,
                                                         Variant& result);

struct MemberInfo {
    std::string_view name;
    MemberKind kind;
    DispId dispid;
    std::span<const std::string_view> args;  // one name per argument; "" where it has none
    std::string_view help;                   // empty when the member has none
    bool has_result;
    MemberHandler invoke = nullptr;  // none for an event, which the object raises
};

struct InterfaceInfo {
    std::string_view name;
    std::string_view guid;
    std::span<const MemberInfo> members;  // in interface order
};

struct TypeLibraryInfo {
    std::string_view name;
    int major_version;
    int minor_version;
    std::string_view guid;
    std::string_view class_name;
    std::string_view class_guid;
    std::string_view progid;
    InterfaceInfo dispatch;  // _Mailer
    InterfaceInfo events;    // __Mailer
};

// The library Tarvex 11.0 with its class Mailer.
const TypeLibraryInfo& MailerTypeLibrary();

// The member of an interface with that name, matched without regard to case.
const MemberInfo* FindMember(const InterfaceInfo& iface, std::string_view name);
// The member with that DISPID. A property that can be read and set has a row for each, under
// one DISPID; this gives the first.
const MemberInfo* FindMember(const InterfaceInfo& iface, DispId dispid);
// The row with that DISPID and kind: what a call through the dispatch interface carries out.
const MemberInfo* FindMember(const InterfaceInfo& iface, DispId dispid, MemberKind kind);

const char* KindName(MemberKind kind);

}  // namespace tarvex::automation
