// Base64 decoding of any text, as a 334 challenge can carry, and the encoder's promises:
// the length it announces, line wrapping, and a decode that gives the bytes back.

#include <string>

#include "content/base64.h"
#include "content/codepage.h"
#include "fuzz/fuzz_input.h"

using namespace tarvex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput input(data, size);
    bool wrap = input.Byte() & 1;
    std::string_view bytes = input.Rest();

    std::string decoded = content::Base64Decode(bytes);
    FUZZ_CHECK(decoded.size() <= bytes.size() * 3);

    std::string encoded = content::Base64Encode(bytes, wrap);
    FUZZ_CHECK(encoded.size() == content::Base64Length(bytes.size(), wrap));
    std::string appended = "x";
    content::AppendBase64(appended, bytes, wrap);
    FUZZ_CHECK(appended.substr(1) == encoded);
    if (wrap) {
        for (std::size_t at = 76; at < encoded.size(); at += 78) {
            FUZZ_CHECK(encoded.compare(at, 2, "\r\n") == 0);
        }
        FUZZ_CHECK(encoded.size() < 2 || encoded.compare(encoded.size() - 2, 2, "\r\n") != 0);
    } else {
        // The decoder reads text, so the bytes come back as the code page maps them.
        FUZZ_CHECK(content::Base64Decode(encoded) == content::FromCodePage(bytes));
    }
    return 0;
}
