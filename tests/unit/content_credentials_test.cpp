#include <gtest/gtest.h>

#include "automation/mailer.h"
#include "automation/runtime.h"
#include "engine/engine.h"
#include "support/fake_platform.h"

namespace tarvex::content {
namespace {

// The credential forms as the engine keeps them, driven through a Mailer.
class Credentials : public ::testing::Test {
  protected:
    Credentials() {
        std::optional<automation::AutomationError> error;
        mailer = automation::Mailer::Create(runtime, error);
    }
    const CredentialForms& Forms() {
        return runtime.AcquireEngine()->CurrentSettings().credentials;
    }

    testing::FakePlatform fakes;
    platform::Platform platform = fakes.Fake();
    automation::Runtime runtime{platform};
    std::shared_ptr<automation::Mailer> mailer;
};

TEST_F(Credentials, FollowTheCurrentNameAndPassword) {
    mailer->UserName("alice");
    EXPECT_EQ(Forms().user_base64, "YWxpY2U=");
    EXPECT_EQ(Forms().plain_token, "") << "no password yet";
    mailer->Password("secret");
    EXPECT_EQ(Forms().password_base64, "c2VjcmV0");
    EXPECT_EQ(Forms().plain_token, "YWxpY2UAYWxpY2UAc2VjcmV0");  // alice NUL alice NUL secret
    // A new name replaces the name inside the PLAIN form too.
    mailer->UserName("bob");
    EXPECT_EQ(Forms().user_base64, "Ym9i");
    EXPECT_EQ(Forms().plain_token, "Ym9iAGJvYgBzZWNyZXQ=");  // bob NUL bob NUL secret
    mailer->Password("");
    EXPECT_EQ(Forms().password_base64, "");
    EXPECT_EQ(Forms().plain_token, "") << "no stale password survives";
}

TEST_F(Credentials, PasswordBeforeUserName) {
    mailer->Password("pw");
    EXPECT_EQ(Forms().password_base64, "cHc=");
    EXPECT_EQ(Forms().plain_token, "");
    mailer->UserName("u");
    EXPECT_EQ(Forms().plain_token, "dQB1AHB3");  // u NUL u NUL pw
}

TEST_F(Credentials, NameDerivedAtSendTimeWithoutPassword) {
    mailer->Server("127.0.0.1");
    mailer->FromEmail("me@example.org");
    mailer->ToEmail("you@example.org");
    automation::Variant body("Hello"), files("");
    mailer->PrepareEmail(body, files);
    mailer->Send();
    EXPECT_EQ(Forms().user_base64, "bWU=");
    EXPECT_EQ(Forms().plain_token, "");
}

}  // namespace
}  // namespace tarvex::content
