#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "content/message_layout.h"
#include "content/message_options.h"
#include "engine/recipients.h"
#include "engine/settings.h"
#include "platform/platform.h"

// What a send transmits, built in one place: the send session uses it on the wire and the
// dry run prints it, so the two cannot drift apart.

namespace tarvex::engine {

// Adds the recipient at index to a To header being built, as "name <address>" (the address
// standing in for a missing name), after ",\r\n\t" when the header already names one.
void AppendToHeader(std::string& header, const RecipientList& recipients, std::size_t index);

// The message a send of these settings transmits after DATA, as the transmitter's pieces,
// with the To header given and its Date and Message-ID made now.
std::vector<content::Piece> ComposeMessage(const Settings& settings, const std::string& to_header,
                                           platform::Platform& platform,
                                           content::Destination destination,
                                           const content::MessageOptions& options = {});

// The envelope a send of these settings announces: the MAIL FROM line, then one RCPT TO line
// per recipient (none while ToEmail holds none), each with its CR LF, in the bytes the socket
// is given. SendTest's envelope file and the dry run both show these.
std::vector<std::string> EnvelopeLines(const Settings& settings);

// What a send would transmit, without connecting anywhere.
struct Rehearsal {
    // The MAIL FROM line and one RCPT TO line for each recipient, each with its CR LF.
    std::vector<std::string> envelope;
    // The message as the server receives it: its bytes without the transparency dots and the
    // closing "." line of the data.
    std::string message;
};

// What a send of these settings would transmit; their recipients reconciled already, as a
// send's are when it begins.
Rehearsal Rehearse(const Settings& settings, platform::Platform& platform);

}  // namespace tarvex::engine
