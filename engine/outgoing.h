#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "content/message_layout.h"
#include "content/message_options.h"
#include "engine/commands.h"
#include "engine/failures.h"
#include "engine/recipients.h"
#include "engine/settings.h"
#include "platform/expected.h"
#include "platform/platform.h"

// What a send transmits, built in one place: the send session uses it on the wire and the
// dry run prints it, so the two cannot drift apart.

namespace tarvex::engine {

// How a send writes its message: in the charset the message was prepared in, with what the
// server offers.
content::MessageOptions MessageOptionsFor(const Settings& settings, const ExtensionOffer& offer);

// The addresses as MAIL FROM and RCPT TO carry them, and the From and To lines show them, with
// MAIL FROM's parameters.
struct Envelope {
    std::string sender;
    std::vector<std::string> recipients;
    MailParameters parameters;
};

// The envelope of a send to a server that offers what offer says. In Utf8 mode a non-ASCII
// domain goes as its A-label to a server without SMTPUTF8, and an address with a non-ASCII
// local part cannot go there at all (UnsendableAddress, naming it); the code page's mode sends
// the addresses as they are. BODY=8BITMIME goes with an 8bit body part, SMTPUTF8 with a UTF-8
// address.
// body_encoding is how the body part is written (BodyEncodingOf); idna converts the domains.
Expected<Envelope, SendOutcome> ChooseEnvelope(const Settings& settings,
                                               const content::MessageOptions& options,
                                               const ExtensionOffer& offer,
                                               content::TextEncoding body_encoding,
                                               platform::IdnaConverter& idna);

// How the body part of a message of these settings is written with these options.
content::TextEncoding BodyEncodingOf(const Settings& settings,
                                     const content::MessageOptions& options);

// Adds the recipient at index to a To header being built, with its address as the envelope
// carries it: "name <address>" (the address standing in for a missing name; a name with
// specials quoted, a non-ASCII one in Utf8 mode as encoded-words), after ",\r\n\t" when the
// header already names one.
void AppendToHeader(std::string& header, const RecipientList& recipients, std::size_t index,
                    std::string_view address, const content::MessageOptions& options);

// The header lines of the message a send of these settings transmits, as the transmitter's
// pieces, with the sender's address and the To header given and its Date and Message-ID made
// now.
std::vector<content::Piece> ComposeHeader(const Settings& settings, std::string_view sender,
                                          const std::string& to_header,
                                          platform::Platform& platform,
                                          const content::MessageOptions& options,
                                          std::string* message_id = nullptr);

// The message after its header lines as the wire carries it: the texts as bytes in the
// message's charset, the file parts by their index, and how the body part is written.
struct WireBody {
    content::TextEncoding encoding = content::TextEncoding::SevenBit;
    std::vector<content::Piece> pieces;
};

// The wire bodies the sends of one prepared message have needed. A body depends on the
// prepared message, its layout and what the server offers, not on the send, so every send
// after the first takes it as it is. A new prepared message leaves the old one's behind.
class WireBodies {
  public:
    std::shared_ptr<const WireBody> For(const Settings& settings,
                                        const content::MessageOptions& options);

  private:
    struct Entry {
        std::weak_ptr<const content::PreparedMessage> prepared;
        bool plain_text;
        content::MessageOptions options;
        std::shared_ptr<const WireBody> body;
    };
    std::vector<Entry> m_entries;
};

// The message a send of these settings transmits after DATA, as the transmitter's pieces,
// with the sender's address and the To header given and its Date and Message-ID made now.
std::vector<content::Piece> ComposeMessage(const Settings& settings, std::string_view sender,
                                           const std::string& to_header,
                                           platform::Platform& platform,
                                           content::Destination destination,
                                           const content::MessageOptions& options);

// The envelope a send of these settings announces: the MAIL FROM line, then one RCPT TO line
// per recipient (none while ToEmail holds none), each with its CR LF, in the bytes the socket
// is given, for a server that offers 8BITMIME and SMTPUTF8. SendTest's envelope file and the
// dry run both show these.
std::vector<std::string> EnvelopeLines(const Settings& settings, platform::Platform& platform);

// What a send would transmit, without connecting anywhere.
struct Rehearsal {
    // The MAIL FROM line and one RCPT TO line for each recipient, each with its CR LF.
    std::vector<std::string> envelope;
    // The message as the server receives it: its bytes without the transparency dots and the
    // closing "." line of the data.
    std::string message;
};

// What a send of these settings would transmit to a server that offers 8BITMIME and
// SMTPUTF8, as most do; their recipients reconciled already, as a send's are when it begins.
Rehearsal Rehearse(const Settings& settings, platform::Platform& platform);

}  // namespace tarvex::engine
