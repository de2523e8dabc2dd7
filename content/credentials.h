#pragma once

#include <string>

namespace tarvex::content {

// The Base64 forms of the logon credentials sent during authentication.
struct CredentialForms {
    std::string LogonUser64;
    std::string LogonPass64;
    // Empty unless both a logon name and a password are known, so AUTH PLAIN never carries a
    // name or password other than the current ones.
    std::string PlainAuth64;
};

// The forms that belong to a logon name and password.
CredentialForms MakeCredentialForms(const std::string& LogonUser, const std::string& LogonPass);

}  // namespace tarvex::content
