#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "automation/error.h"
#include "automation/variant.h"
#include "content/message_options.h"
#include "engine/settings.h"
#include "platform/platform.h"

// How a setting goes between the dispatch form and the settings of the next send. The member
// table (automation/typelib.cpp) gives each setting one row naming its field, conversion and
// check; its get and put rows of the type library, their handlers and the Mailer's named
// accessors all come from that row.
namespace tarvex::automation {

class Mailer;

using Outcome = std::optional<AutomationError>;

// What a put gives for a value the setting cannot take, whether the conversion failed or the
// check refused it. The value the setting had stays in every case.
enum class Refusal {
    Invalid,   // error 380: every setting added after the first nineteen members
    Ignored,   // no error: the nineteen's setters pass over such a value in silence
    Reported,  // the conversion's own error (13 Type mismatch, 6 Overflow): Verbose alone
};

struct SettingAccess {
    // The value as a script reads it; nothing for a setting that is only put.
    Variant (*read)(const engine::Settings& settings) = nullptr;
    // Converts, checks and stores a value put. The platform is there for a check that asks
    // the system (whether a folder exists).
    Outcome (*write)(engine::Settings& settings, const Variant& value,
                     platform::Platform& platform) = nullptr;
};

// The setting of that name (matched exactly), for the Mailer's named accessors; nothing for a
// member that is no setting.
const SettingAccess* FindSetting(std::string_view name);

// What the rows reach of a Mailer: the settings of the engine it holds, or, once it has
// terminated, defaults to read and a scratch copy to convert into, so that a put still answers
// as it would have.
class SettingRows {
  public:
    static Variant Read(const Mailer& mailer, const SettingAccess& setting);
    static Outcome Write(Mailer& mailer, const SettingAccess& setting, const Variant& value);
};

// Conversions: a Variant to the value a setting holds, or the error that conversion raises.
Converted<std::string> Text(const Variant& value);
// Line breaks removed and blanks trimmed: what a header or command value is stored as.
Converted<std::string> CleanText(const Variant& value);
// Blanks trimmed, line breaks kept for the sign-in forms to refuse: a password.
Converted<std::string> TrimmedText(const Variant& value);
Converted<bool> Flag(const Variant& value);
// What cannot be read as a Boolean counts as False.
Converted<bool> FlagOrFalse(const Variant& value);
// Rounded to the nearest whole number, halves to even.
Converted<std::int32_t> Whole(const Variant& value);
// The same, but only from a value that reads as a number.
Converted<std::int32_t> NumericWhole(const Variant& value);
// The DSN settings' texts, kept as engine/outgoing.h says; any other text is error 380.
Converted<std::string> NotifyKeywords(const Variant& value);
Converted<std::string> ReturnContentKeyword(const Variant& value);
Converted<std::string> EnvelopeIdText(const Variant& value);
// "iso-8859-1" or "utf-8" in any letter case.
Converted<content::Charset> CharsetNamed(const Variant& value);

// FixedDate as it was set, cleaned, with the instant it names; empty clears both.
struct FixedDateValue {
    std::string text;
    std::optional<platform::UtcTime> instant;
};
// RFC 5322 or ISO 8601; another text is refused with error 380.
Converted<FixedDateValue> DateTime(const Variant& value);

// Checks of a converted value.
bool SecurityLevel(const std::int32_t& security);
bool NotNegative(const std::int32_t& number);
// Empty, or an address: something before and after an "@".
bool EmptyOrAddress(const std::string& address);
// Sign-in mechanism names the dialogue knows, separated by blanks (AuthMethods).
bool MechanismList(const std::string& list);
// KeepOpen: 0 to 300 seconds.
bool KeepOpenSeconds(const std::int32_t& seconds);
inline constexpr std::int32_t kMostKeepOpenSeconds = 300;

// Stores that do what follows a change: the sign-in forms follow the user and the password.
void StoreUser(engine::Settings& settings, std::string user);
void StorePassword(engine::Settings& settings, std::string password);
void StoreRecipients(engine::Settings& settings, std::string addresses);
void StoreRecipientNames(engine::Settings& settings, std::string names);
void StoreCc(engine::Settings& settings, std::string addresses);
void StoreCcNames(engine::Settings& settings, std::string names);
void StoreBcc(engine::Settings& settings, std::string addresses);
// The lists read back as they were set, without line breaks.
Variant ReadCc(const engine::Settings& settings);
Variant ReadCcNames(const engine::Settings& settings);
Variant ReadBcc(const engine::Settings& settings);
void StoreFixedDate(engine::Settings& settings, FixedDateValue date);
void StoreIdSeed(engine::Settings& settings, std::string seed);
Variant ReadIdSeed(const engine::Settings& settings);

// Headers: CR LF-separated "Name: value" lines, refused whole (error 380, with a text that
// names the line) when one of them is no header line or names one the message writes itself.
Outcome WriteHeaders(engine::Settings& settings, const Variant& value, platform::Platform&);

// TestPathFolder: an existing folder, kept with one final "/"; any other value is passed over.
Outcome WriteTestFolder(engine::Settings& settings, const Variant& value,
                        platform::Platform& platform);

// A value as a script reads it back.
template <typename T>
Variant Shown(const T& value) {
    return Variant(value);
}
inline Variant Shown(content::Charset charset) {
    return Variant(content::CharsetName(charset));
}

inline Outcome Refused(Refusal refusal, const AutomationError& conversion_error) {
    switch (refusal) {
        case Refusal::Invalid:
            return errors::InvalidPropertyValue();
        case Refusal::Ignored:
            return std::nullopt;
        case Refusal::Reported:
            return conversion_error;
    }
    return errors::InvalidPropertyValue();
}

template <auto field>
Variant ReadField(const engine::Settings& settings) {
    return Shown(settings.*field);
}

// target is a field of the Settings, or a store function for a setting whose change does more.
template <auto target, auto convert, Refusal refusal = Refusal::Invalid, auto check = nullptr>
Outcome WriteTo(engine::Settings& settings, const Variant& value, platform::Platform&) {
    auto converted = convert(value);
    if (!converted) return Refused(refusal, converted.error());
    if constexpr (!std::is_null_pointer_v<decltype(check)>) {
        if (!check(*converted)) return Refused(refusal, errors::InvalidPropertyValue());
    }
    if constexpr (std::is_member_object_pointer_v<decltype(target)>) {
        settings.*target = std::move(converted).Take();
    } else {
        target(settings, std::move(converted).Take());
    }
    return std::nullopt;
}

// A setting's access from its field (or store function), conversion, refusal and check. A
// field is read back as it is held; a setting stored through a function is only put.
template <auto target, auto convert, Refusal refusal = Refusal::Invalid, auto check = nullptr>
inline constexpr SettingAccess Field{
    [] {
        if constexpr (std::is_member_object_pointer_v<decltype(target)>) {
            return &ReadField<target>;
        } else {
            return static_cast<Variant (*)(const engine::Settings&)>(nullptr);
        }
    }(),
    &WriteTo<target, convert, refusal, check>};

}  // namespace tarvex::automation
