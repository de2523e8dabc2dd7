/*
 * Makes the Base64 forms of a logon name and password from their code page bytes, unwrapped so
 * that no CR LF gets into them.
 */
#include "content/credentials.h"

#include "content/base64.h"

namespace tarvex::content {

CredentialForms MakeCredentialForms(const std::string& user, const std::string& password) {
    CredentialForms forms;
    forms.user_base64 = Base64EncodeText(user, false);
    forms.password_base64 = Base64EncodeText(password, false);
    if (!user.empty() && !password.empty()) {
        // RFC 4616: authorisation identity, authentication identity, password.
        std::string plain = user + '\0' + user + '\0' + password;
        // The NULs were added as single characters, so they count in the string's length and are
        // encoded too.
        forms.plain_token = Base64EncodeText(plain, false);
    }
    return forms;
}

}  // namespace tarvex::content
