#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation/mailer.h"

namespace tarvex::testing {

// Prepares the body and files as a script does, through the public member.
inline void PrepareBody(automation::Mailer& mailer, const std::string& body,
                        const std::string& files = "") {
    automation::Variant body_value(body), files_value(files);
    mailer.PrepareEmail(body_value, files_value);
}

// Puts a property by its public name, as a script does: the member's error, if it gives one,
// and one of our own for a name the Mailer does not have.
inline std::optional<automation::AutomationError> PutProperty(automation::Mailer& mailer,
                                                              std::string_view name,
                                                              automation::Variant value) {
    std::optional<automation::DispId> id = mailer.IdOfName(name);
    if (!id) return automation::AutomationError{-1, "no member " + std::string(name)};
    std::vector<automation::Variant> args{std::move(value)};
    automation::Variant result;
    return mailer.Invoke(*id, automation::MemberKind::PropertyPut, args, result);
}

// Reads a property by its public name into value, as a script does; errors as PutProperty.
inline std::optional<automation::AutomationError> GetProperty(automation::Mailer& mailer,
                                                              std::string_view name,
                                                              automation::Variant& value) {
    std::optional<automation::DispId> id = mailer.IdOfName(name);
    if (!id) return automation::AutomationError{-1, "no member " + std::string(name)};
    std::vector<automation::Variant> none;
    return mailer.Invoke(*id, automation::MemberKind::PropertyGet, none, value);
}

// Gives a Mailer what every send check asks for, towards 127.0.0.1, with a short body.
inline void ReadyMailer(automation::Mailer& mailer) {
    mailer.Server("127.0.0.1");
    mailer.FromEmail("me@example.org");
    mailer.FromName("Me");
    mailer.ToEmail("you@example.org");
    mailer.ToName("You");
    mailer.Subject("Hi");
    PrepareBody(mailer, "Hello");
}

}  // namespace tarvex::testing
