/*
 * Turns the Variants put into settings into typed values, checks them and stores them in the
 * engine's Settings, with a few readers for the way back. Converters give a value or an error,
 * predicates test a converted value, and store functions write one. WriteHeaders and
 * WriteTestFolder do all these steps themselves, and for them an empty Outcome means success.
 */
#include "automation/setting_rows.h"

#include "content/header_values.h"
#include "content/user_headers.h"
#include "engine/outgoing.h"
#include "engine/recipients.h"
#include "engine/security.h"
#include "engine/sign_in.h"

namespace tarvex::automation {

Converted<std::string> Text(const Variant& value) {
    return value.ToText();
}

Converted<std::string> CleanText(const Variant& value) {
    Converted<std::string> text = value.ToText();
    if (!text) return text;
    return engine::Cleaned(*text);
}

Converted<std::string> TrimmedText(const Variant& value) {
    Converted<std::string> text = value.ToText();
    if (!text) return text;
    return std::string(engine::TrimSpaces(*text));
}

Converted<bool> Flag(const Variant& value) {
    return value.ToBool();
}

// A value with no boolean form becomes false here, where Flag would return the error.
Converted<bool> FlagOrFalse(const Variant& value) {
    Converted<bool> flag = value.ToBool();
    return flag ? *flag : false;
}

Converted<std::int32_t> Whole(const Variant& value) {
    return value.ToLong();
}

// Anything not numeric fails with error 13 before ToLong is tried; Whole leaves that decision to
// ToLong.
Converted<std::int32_t> NumericWhole(const Variant& value) {
    if (!value.IsNumeric()) return errors::TypeMismatch();
    return value.ToLong();
}

// A value with no text form keeps its own conversion error, while text that names no known charset
// gives 380.
Converted<content::Charset> CharsetNamed(const Variant& value) {
    Converted<std::string> text = value.ToText();
    if (!text) return text.error();
    std::optional<content::Charset> charset = content::CharsetFromName(*text);
    if (!charset) return errors::InvalidPropertyValue();
    return *charset;
}

// What is kept is the text NotifyValue returns, not the text that was put.
Converted<std::string> NotifyKeywords(const Variant& value) {
    Converted<std::string> text = CleanText(value);
    if (!text) return text;
    std::optional<std::string> kept = engine::NotifyValue(*text);
    if (!kept) return errors::InvalidPropertyValue();
    return *kept;
}

Converted<std::string> ReturnContentKeyword(const Variant& value) {
    Converted<std::string> text = CleanText(value);
    if (!text) return text;
    std::optional<std::string> kept = engine::ReturnContentValue(*text);
    if (!kept) return errors::InvalidPropertyValue();
    return *kept;
}

Converted<std::string> EnvelopeIdText(const Variant& value) {
    Converted<std::string> text = CleanText(value);
    if (!text) return text;
    if (!engine::IsEnvelopeId(*text)) return errors::InvalidPropertyValue();
    return text;
}

// Empty text is valid and leaves instant unset, which StoreFixedDate then uses to remove a fixed
// date. Other text must parse, or error 380 results.
Converted<FixedDateValue> DateTime(const Variant& value) {
    Converted<std::string> text = CleanText(value);
    if (!text) return text.error();
    FixedDateValue date{*text, std::nullopt};
    if (!date.text.empty()) {
        date.instant = content::ParseDateTime(date.text);
        if (!date.instant) return errors::InvalidPropertyValue();
    }
    return date;
}

bool SecurityLevel(const std::int32_t& security) {
    return security >= engine::kLowestSecurity && security <= engine::kHighestSecurity;
}

bool MechanismList(const std::string& list) {
    return engine::ParseAuthMethods(list).has_value();
}

bool NotNegative(const std::int32_t& number) {
    return number >= 0;
}

// Both ends are allowed: 0 and kMostKeepOpenSeconds pass, -1 does not.
bool KeepOpenSeconds(const std::int32_t& seconds) {
    return seconds >= 0 && seconds <= kMostKeepOpenSeconds;
}

// The refresh must follow the assignment, here and in StorePassword, or it would work from the old
// value.
void StoreUser(engine::Settings& settings, std::string user) {
    settings.user = std::move(user);
    engine::RefreshCredentials(settings);
}

void StorePassword(engine::Settings& settings, std::string password) {
    settings.password = std::move(password);
    engine::RefreshCredentials(settings);
}

void StoreRecipients(engine::Settings& settings, std::string addresses) {
    settings.recipients.SetAddresses(addresses);
}

void StoreRecipientNames(engine::Settings& settings, std::string names) {
    settings.recipients.SetNames(names);
}

void StoreCc(engine::Settings& settings, std::string addresses) {
    settings.cc.SetAddresses(addresses);
}

void StoreCcNames(engine::Settings& settings, std::string names) {
    settings.cc.SetNames(names);
}

void StoreBcc(engine::Settings& settings, std::string addresses) {
    settings.bcc.SetAddresses(addresses);
}

Variant ReadCc(const engine::Settings& settings) {
    return Variant(settings.cc.AddressesAsSet());
}

Variant ReadCcNames(const engine::Settings& settings) {
    return Variant(settings.cc.NamesAsSet());
}

Variant ReadBcc(const engine::Settings& settings) {
    return Variant(settings.bcc.AddressesAsSet());
}

// A check of form only: the last '@' needs text on both sides, and spaces, tabs and angle brackets
// are refused. For "a@" the '@' is at 1 and the size is 2, so 1 + 1 < 2 fails; "a@b" has size 3
// and passes.
bool EmptyOrAddress(const std::string& address) {
    if (address.empty()) return true;
    std::size_t at = address.rfind('@');
    return at != std::string::npos && at > 0 && at + 1 < address.size() &&
           address.find_first_of(" \t<>") == std::string::npos;
}

// The raw text and the parsed headers are replaced together, and only after parsing succeeds, so
// refused input leaves both as they were. A failed conversion is reported as 380, whatever its own
// error.
Outcome WriteHeaders(engine::Settings& settings, const Variant& value, platform::Platform&) {
    Converted<std::string> text = value.ToText();
    if (!text) return errors::InvalidPropertyValue();
    auto headers = content::ParseUserHeaders(*text);
    if (!headers) return AutomationError{380, headers.error().Description()};
    settings.headers = std::move(text).Take();
    settings.user_headers = std::move(*headers);
    return std::nullopt;
}

// The text is kept beside the instant made from it; the two must change together.
void StoreFixedDate(engine::Settings& settings, FixedDateValue date) {
    settings.fixed_date = std::move(date.text);
    settings.stamps.date = date.instant;
}

void StoreIdSeed(engine::Settings& settings, std::string seed) {
    settings.stamps.id_seed = std::move(seed);
}

Variant ReadIdSeed(const engine::Settings& settings) {
    return Shown(settings.stamps.id_seed);
}

// Reports no error: a value that does not convert, an empty or missing path, or one that is not a
// directory leaves the earlier folder in place. An existing directory "/tmp/out" is stored as
// "/tmp/out/", and one that already ends in '/' stays as it is.
Outcome WriteTestFolder(engine::Settings& settings, const Variant& value,
                        platform::Platform& platform) {
    Converted<std::string> converted = value.ToText();
    std::string path = converted ? *converted : std::string();
    std::optional<platform::FileAttributes> attributes = platform.files.Attributes(path);
    // The empty test also protects back() below, which needs at least one character.
    if (!attributes || !attributes->directory || path.empty()) return std::nullopt;
    if (path.back() != '/') path.push_back('/');
    settings.test_folder = std::move(path);
    return std::nullopt;
}

}  // namespace tarvex::automation
