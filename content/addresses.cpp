#include "content/addresses.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "content/message_options.h"

namespace tarvex::content {
namespace {

struct IdnFree {
    void operator()(char* text) const { idn2_free(text); }
};

}  // namespace

AddressParts SplitAddress(std::string_view address) {
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {address, {}};
    return {address.substr(0, at), address.substr(at + 1)};
}

bool HasNonAsciiLocalPart(std::string_view address) {
    return !IsAscii(SplitAddress(address).local);
}

bool DomainToAscii(std::string_view domain, std::string& ascii, std::string& reason) {
    if (IsAscii(domain)) {
        ascii = std::string(domain);
        return true;
    }
    std::string input(domain);
    char* output = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, IdnFree> owned(output);
    if (rc != IDN2_OK || !owned) {
        reason = idn2_strerror(rc);
        return false;
    }
    ascii = owned.get();
    return true;
}

EnvelopeAddress ForEnvelope(std::string_view address, bool smtp_utf8) {
    EnvelopeAddress envelope;
    envelope.address = std::string(address);
    if (smtp_utf8 || IsAscii(address)) return envelope;
    AddressParts parts = SplitAddress(address);
    if (!IsAscii(parts.local)) {
        envelope.problem = AddressProblem::LocalPartNeedsSmtpUtf8;
        return envelope;
    }
    std::string domain;
    if (!DomainToAscii(parts.domain, domain, envelope.reason)) {
        envelope.problem = AddressProblem::DomainNotConvertible;
        return envelope;
    }
    envelope.address = std::string(parts.local) + "@" + domain;
    return envelope;
}

std::string AddressProblemText(const EnvelopeAddress& envelope, std::string_view address) {
    const std::string quoted = "<" + std::string(address) + ">";
    switch (envelope.problem) {
        case AddressProblem::None:
            break;
        case AddressProblem::LocalPartNeedsSmtpUtf8:
            return "The address " + quoted +
                   " has non-ASCII characters before the @, which only a server offering "
                   "SMTPUTF8 accepts; this server does not offer it.";
        case AddressProblem::DomainNotConvertible:
            return "The domain of the address " + quoted +
                   " cannot be written in ASCII (IDNA2008): " + envelope.reason + ".";
    }
    return {};
}

}  // namespace tarvex::content
