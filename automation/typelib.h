#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarvex::automation {

using DispId = std::int32_t;

enum class MemberKind { PropertyGet, PropertyPut, Method };

struct MemberInfo {
    std::string_view name;
    MemberKind kind;
    DispId dispid;
    std::span<const std::string_view> args;  // one name per argument; "" where it has none
    std::string_view help;                   // empty when the member has none
    bool has_result;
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
// The member with that DISPID; every member of this library has a DISPID of its own.
const MemberInfo* FindMember(const InterfaceInfo& iface, DispId dispid);

const char* KindName(MemberKind kind);

}  // namespace tarvex::automation
