#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "platform/idna.h"
#include "platform/openssl_tls.h"

// The libraries a send opens only when it needs them, when they are not there: each user of
// one fails with a typed reason that names it, and nothing else is disturbed.

namespace tarvex::platform {
namespace {

constexpr const char* kNoSuchFile = ": cannot open shared object file: No such file or directory";

TEST(OpenedLibraries, TlsWithoutItsLibraryFailsNamingIt) {
    const std::string name = "libssl-not-installed.so.3";
    OpenSslLibrary library(name);
    OpenSslTlsService tls(library);
    // Every Open gives the same answer; the library is looked for once.
    for (bool verify : {true, false}) {
        TlsOpening opening = tls.Open(5, {"localhost", verify, ""});
        ASSERT_TRUE(std::holds_alternative<TlsFailure>(opening));
        const TlsFailure& failure = std::get<TlsFailure>(opening);
        EXPECT_EQ(failure, (TlsFailure{TlsFailureKind::LibraryMissing, name, name + kNoSuchFile}));
        EXPECT_EQ(TlsFailureText(failure), "TLS is not available: the library " + name +
                                               " cannot be loaded (" + name + kNoSuchFile + ").");
    }
    // The installed library is a separate one and works beside it.
    OpenSslTlsService installed;
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<TlsSession>>(
        installed.Open(5, {"localhost", false, ""})));
}

TEST(OpenedLibraries, DomainsWithoutTheConverterFailNamingIt) {
    const std::string name = "libidn2-not-installed.so.0";
    IdnaConverter missing(name);
    Expected<std::string, std::string> converted = missing.ToAscii(
        "b\xC3\xBC"
        "cher.example");
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error(),
              "the library " + name + " cannot be loaded (" + name + kNoSuchFile + ")");

    Expected<std::string, std::string> installed = SystemIdna().ToAscii(
        "b\xC3\xBC"
        "cher.example");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "xn--bcher-kva.example");
}

}  // namespace
}  // namespace tarvex::platform
