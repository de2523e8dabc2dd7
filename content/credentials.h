#pragma once

#include <string>

namespace tarvex::content {

// The Base64 forms of the logon credentials sent during authentication.
struct CredentialForms {
    std::string user_base64;
    std::string password_base64;
    // Empty unless both a logon name and a password are known, so AUTH PLAIN never carries a
    // name or password other than the current ones.
    std::string plain_token;
};

// The forms that belong to a logon name and password.
CredentialForms MakeCredentialForms(const std::string& user, const std::string& password);

}  // namespace tarvex::content
