#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvex::content {

// The Base64 initial responses that sign in with an OAuth 2.0 bearer token in one AUTH
// command. The user name goes in the system code page, as for the other credential forms.

// XOAUTH2: "user=" user ^A "auth=Bearer " token ^A ^A.
std::string Xoauth2InitialResponse(std::string_view user, std::string_view token);

// OAUTHBEARER (RFC 7628): the GS2 header "n,a=" user "," then ^A-separated key/value pairs
// (host and port when given, then auth) closed by ^A ^A. The user name is escaped as a GS2
// saslname (RFC 5801): "," as "=2C" and "=" as "=3D".
std::string OauthBearerInitialResponse(std::string_view user, std::string_view token,
                                       std::string_view host = {}, int port = 0);

// The JSON error inside a 334 challenge that refuses a token, such as
// {"status":"401","schemes":"Bearer","scope":"..."}; nothing when the challenge text is not
// Base64 of a JSON object. Line ends around the JSON are dropped.
std::optional<std::string> DecodeTokenErrorChallenge(std::string_view challenge);

}  // namespace tarvex::content
