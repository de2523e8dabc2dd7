#include <gtest/gtest.h>

#include <string>

#include "platform/linux.h"

// The services the platform takes from the libraries it links, as this machine has them.

namespace tarvex::platform {
namespace {

std::string Hex(const Sha256Digest& digest) {
    std::string text;
    for (unsigned char byte : digest) {
        text.push_back("0123456789abcdef"[byte >> 4]);
        text.push_back("0123456789abcdef"[byte & 0xF]);
    }
    return text;
}

TEST(LinkedLibraries, HmacSha256GivesTheKnownDigests) {
    struct Case {
        std::string key;
        std::string data;
        std::string digest;
    };
    const Case cases[] = {
        // RFC 4231, test cases 2 and 6 (a key longer than the hash's block).
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xAA'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    OpenSslHmac hmac;
    for (const Case& c : cases) EXPECT_EQ(Hex(hmac.Sha256(c.key, c.data)), c.digest) << c.data;
}

TEST(LinkedLibraries, DomainsConvertOrGiveTheConvertersReason) {
    struct Case {
        std::string domain;
        std::string ascii;   // empty: refused
        std::string reason;  // the converter's words when refused
    };
    const Case cases[] = {
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example", ""},
        // Upper case and decomposed input both come out as the one lower-case A-label.
        {"B\xC3\x9C"
         "CHER.example",
         "xn--bcher-kva.example", ""},
        {"bu\xCC\x88"
         "cher.example",
         "xn--bcher-kva.example", ""},
        {"\xE2\x98\x83.example", "", "string contains a disallowed character"},
    };
    Idn2Converter idna;
    for (const Case& c : cases) {
        Expected<std::string, std::string> converted = idna.ToAscii(c.domain);
        if (c.ascii.empty()) {
            ASSERT_FALSE(converted) << *converted;
            EXPECT_EQ(converted.error(), c.reason);
        } else {
            ASSERT_TRUE(converted) << converted.error();
            EXPECT_EQ(*converted, c.ascii);
        }
    }
}

}  // namespace
}  // namespace tarvex::platform
