// Placeholder implementations until content preparation lands.
#include "content/base64.h"
#include "content/codepage.h"
#include "content/credentials.h"
#include "content/header_values.h"
#include "content/prepare.h"

namespace tarvex::content {

// Passes the bytes through unchanged, so with it ToCharset gives the same result for Latin1 as for
// Utf8.
std::string ToCodePage(std::string_view text) {
    return std::string(text);
}
std::string FromCodePage(std::string_view bytes) {
    return std::string(bytes);
}
std::string Base64Encode(std::string_view, bool) {
    return {};
}
std::string Base64EncodeText(std::string_view, bool) {
    return {};
}
// The path is neither opened nor checked, so a missing file gives the same empty result as a
// present one.
std::string Base64EncodeFile(platform::FileSystem&, const std::string&, bool) {
    return {};
}
std::string Base64Decode(std::string_view) {
    return {};
}
CredentialForms MakeCredentialForms(const std::string&, const std::string&) {
    return {};
}
// The clock is not read; the result stops after the colon and space, without a line end.
std::string DateHeader(platform::Clock&) {
    return "Date: ";
}
std::string NewUniqueId(platform::GuidSource&) {
    return {};
}
PreparedMessage PrepareEmail1(std::string body, std::string_view, bool, platform::Platform&) {
    PreparedMessage prepared;
    prepared.MessageBody = std::move(body);
    return prepared;
}

}  // namespace tarvex::content
