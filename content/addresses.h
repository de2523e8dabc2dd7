#pragma once

#include <string>
#include <string_view>

#include "platform/idna.h"

// Mail addresses with non-ASCII characters: the local part needs SMTPUTF8 (RFC 6531), the
// domain can go as its A-label (IDNA2008, RFC 5891) to a server without it.

namespace tarvex::content {

// An address split at its last "@"; without one, all of it is the local part.
struct AddressParts {
    std::string_view local;
    std::string_view domain;
};
AddressParts SplitAddress(std::string_view address);

bool HasNonAsciiLocalPart(std::string_view address);

// Why an address cannot go into the envelope as it is.
enum class AddressProblem { None, LocalPartNeedsSmtpUtf8, DomainNotConvertible };

// What the envelope (MAIL FROM, RCPT TO) carries for an address.
struct EnvelopeAddress {
    std::string address;  // as given, or with its domain as A-labels
    AddressProblem problem = AddressProblem::None;
    std::string reason;  // for DomainNotConvertible: what the conversion said
};

// With SMTPUTF8 offered the address goes as it is. Without it, an ASCII address goes as it is,
// a non-ASCII domain goes as its A-label, and a non-ASCII local part is a problem.
EnvelopeAddress ForEnvelope(std::string_view address, bool smtp_utf8,
                            platform::IdnaConverter& idna);

// The A-label form of a domain (each label converted, ASCII labels kept, lower case); false
// with the converter's reason in reason when the domain is not a valid IDNA2008 name.
bool DomainToAscii(std::string_view domain, platform::IdnaConverter& idna, std::string& ascii,
                   std::string& reason);

// The text a send that failed on the address ends with; "" for AddressProblem::None.
std::string AddressProblemText(const EnvelopeAddress& envelope, std::string_view address);

}  // namespace tarvex::content
