#pragma once

#include <string>

#include "automation/mailer.h"

namespace tarvex::testing {

// Prepares the body and files as a script does, through the public member.
inline void PrepareBody(automation::Mailer& mailer, const std::string& body,
                        const std::string& files = "") {
    automation::Variant body_value(body), files_value(files);
    mailer.PrepareEmail(body_value, files_value);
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
