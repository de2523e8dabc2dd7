/*
 * Turns a UTF-8 domain name into its ASCII form with libidn2, or hands back the library's own
 * words for the failure.
 */
#include <idn2.h>

#include <memory>

#include "platform/linux.h"

namespace tarvex::platform {

Expected<std::string, std::string> Idn2Converter::ToAscii(std::string_view domain) {
    std::string input(domain);
    char* output = nullptr;
    int rc = ::idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Takes over libidn2's buffer, so that every return frees it.
    std::unique_ptr<char, decltype(&::idn2_free)> owned(output, &::idn2_free);
    if (rc != IDN2_OK || !owned) return Unexpected(std::string(::idn2_strerror(rc)));
    return std::string(owned.get());
}

}  // namespace tarvex::platform
