#include "content/credentials.h"

#include "content/base64.h"

namespace tarvex::content {

CredentialForms MakeCredentialForms(const std::string& LogonUser, const std::string& LogonPass) {
    CredentialForms forms;
    forms.LogonUser64 = Base64EncodeText(LogonUser, false);
    forms.LogonPass64 = Base64EncodeText(LogonPass, false);
    if (!LogonUser.empty() && !LogonPass.empty()) {
        // RFC 4616: authorisation identity, authentication identity, password.
        std::string plain = LogonUser + '\0' + LogonUser + '\0' + LogonPass;
        forms.PlainAuth64 = Base64EncodeText(plain, false);
    }
    return forms;
}

}  // namespace tarvex::content
