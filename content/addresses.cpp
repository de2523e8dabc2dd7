/*
 * Works out the form in which a mail address can go into the SMTP envelope. ForEnvelope splits it,
 * has a non-ASCII domain converted if the server lacks SMTPUTF8, and records any obstacle as a
 * problem, which AddressProblemText then puts into words. Whether an address is well formed is not
 * checked here.
 */
#include "content/addresses.h"

#include "content/message_options.h"

namespace tarvex::content {

// Both parts are views into the caller's text and must not outlive it.
AddressParts SplitAddress(std::string_view address) {
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return {address, {}};
    return {address.substr(0, at), address.substr(at + 1)};
}

bool HasNonAsciiLocalPart(std::string_view address) {
    return !IsAscii(SplitAddress(address).local);
}

bool DomainToAscii(std::string_view domain, platform::IdnaConverter& idna, std::string& ascii,
                   std::string& reason) {
    if (IsAscii(domain)) {
        ascii = std::string(domain);
        return true;
    }
    Expected<std::string, std::string> converted = idna.ToAscii(domain);
    if (!converted) {
        reason = converted.error();
        return false;
    }
    ascii = std::move(*converted);
    return true;
}

EnvelopeAddress ForEnvelope(std::string_view address, bool smtp_utf8,
                            platform::IdnaConverter& idna) {
    EnvelopeAddress envelope;
    envelope.address = std::string(address);
    if (smtp_utf8 || IsAscii(address)) return envelope;
    AddressParts parts = SplitAddress(address);
    if (!IsAscii(parts.local)) {
        // On either problem, address still holds the text as given, so callers must look at
        // problem first.
        envelope.problem = AddressProblem::LocalPartNeedsSmtpUtf8;
        return envelope;
    }
    std::string domain;
    if (!DomainToAscii(parts.domain, idna, domain, envelope.reason)) {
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
