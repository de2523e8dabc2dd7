#include <gtest/gtest.h>

#include "content/token_sign_in.h"

namespace tarvex::content {
namespace {

// The published examples: Google's XOAUTH2 documentation and RFC 7628 section 4.1.
TEST(TokenSignIn, InitialResponsesMatchThePublishedExamples) {
    EXPECT_EQ(Xoauth2InitialResponse("someuser@example.com",
                                     "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
              "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNS"
              "bGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
    EXPECT_EQ(OauthBearerInitialResponse(
                  "user@example.com",
                  "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==", "server.example.com", 143),
              "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9"
              "QmVhcmVyIHZGOWRmdDRxbVRjMk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB");
}

TEST(TokenSignIn, OauthBearerEscapesTheUserAndLeavesOutWhatIsNotGiven) {
    // "n,a=a=3Db=2Cc," ^A "auth=Bearer t" ^A ^A: a comma would end the GS2 header early.
    EXPECT_EQ(OauthBearerInitialResponse("a=b,c", "t"), "bixhPWE9M0RiPTJDYywBYXV0aD1CZWFyZXIgdAEB");
}

TEST(TokenSignIn, ErrorChallengeDecodesOnlyToAJsonObject) {
    const std::string json =
        R"({"status":"invalid_token","scope":"example_scope",)"
        R"("openid-configuration":"https://example.com/.well-known/openid-configuration"})";
    const std::string challenge =
        "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZp"
        "Z3VyYXRpb24iOiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9u"
        "In0=";
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {challenge, json},
        {" " + challenge + "\r\n", json},
        {"eyJzdGF0dXMiOiI0MDEifQo=", R"({"status":"401"})"},  // a line end after the JSON
        {"", std::nullopt},
        {"VXNlcm5hbWU6", std::nullopt},              // "Username:" is a challenge, not an error
        {"eyJzdGF0dXMi*DEifQ==", std::nullopt},      // not Base64
        {"eyJzdGF0dXMiOiI0MDEifQ=x", std::nullopt},  // padding inside
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeTokenErrorChallenge(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace tarvex::content
