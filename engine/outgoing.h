#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Every recipient of a send, To, Cc and Bcc in that order: the order of its RCPT TO commands.
std::vector<Recipient> EveryRecipient(const Settings& settings);

// The addresses as MAIL FROM and RCPT TO carry them, and the From, To and Cc lines show them,
// with MAIL FROM's parameters.
struct Envelope {
    std::string sender;                   // MAIL FROM's: EnvelopeFrom, or FromEmail without it
    std::string from;                     // the From line's: FromEmail
    std::vector<std::string> recipients;  // EveryRecipient's, in its order
    MailParameters parameters;
    // NOTIFY= for every RCPT TO ("" for none) and whether each names its ORCPT=, where the
    // server offers DSN.
    std::string notify = {};
    bool original_recipients = false;
};

// The DSN settings' values as they are kept, or nothing for a text they cannot take. Notify:
// "never", or success, failure and delay, each at most once, separated by commas (blanks
// around them and letter case do not matter), "" for none; kept in lower case, in the order
// given. ReturnContent: "full" or "headers" in any letter case, or "". EnvelopeId: printable
// ASCII, at most 100 characters once written as xtext (RFC 3461 4.4).
std::optional<std::string> NotifyValue(std::string_view text);
std::optional<std::string> ReturnContentValue(std::string_view text);
bool IsEnvelopeId(std::string_view text);

// Whether the settings ask for anything of DSN.
bool WantsDsn(const Settings& settings);
// Adds what the settings ask of DSN to the envelope, for a server that offers it.
void AddDsnParameters(Envelope& envelope, const Settings& settings);
// What the RCPT TO of this address carries after it.
RcptParameters RecipientParameters(const Envelope& envelope, std::string_view address);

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

// The values of the To and Cc lines: the recipients of each list that the message names.
struct AddressHeaders {
    std::string to;
    std::string cc;
};

// Adds a recipient to the To or Cc header being built, with its address as the envelope
// carries it: "name <address>" (without a name "<address>"; a name with specials quoted, a
// non-ASCII one in Utf8 mode as encoded-words), after ",\r\n\t" when the header already
// names one. A Bcc recipient is named in no header.
void AppendToHeader(AddressHeaders& headers, const Recipient& recipient, std::string_view address,
                    const content::MessageOptions& options);

// The header values a message takes from the settings beyond the six: Cc (every Cc recipient,
// as given; a send names only those the server accepted), Reply-To and the user's lines.
struct AddedHeaders {
    std::string cc;
    std::string reply_to;
    std::vector<std::string> user_lines;
};
// A domain beyond ASCII goes as its A-label, converted by idna.
AddedHeaders AddedHeadersOf(const Settings& settings, const content::MessageOptions& options,
                            platform::IdnaConverter& idna);

// The header lines of the message a send of these settings transmits, as the transmitter's
// pieces, with the From line's address and the To and Cc headers given and its Date and
// Message-ID made now.
std::vector<content::Piece> ComposeHeader(const Settings& settings, std::string_view from,
                                          const AddressHeaders& headers,
                                          platform::Platform& platform,
                                          const content::MessageOptions& options,
                                          std::string* message_id = nullptr);

// The message after its header lines as the wire carries it: the texts as bytes in the
// message's charset, the file parts by their index, and how the body part is written.
struct WireBody {
    content::TextEncoding encoding = content::TextEncoding::SevenBit;
    std::vector<content::Piece> pieces;
    // Dot-stuffed with its end-of-data line, for DATA; or the bytes as they are, for BDAT.
    bool stuffed = true;
    std::uint64_t bytes = 0;  // the octets of all the pieces, file parts included
};

// The octets of a message with this body and envelope at most, for SIZE= (RFC 1870), without
// building its header: the header lines as they would be with every recipient of To and Cc
// named (recipients are EveryRecipient's, as the envelope's; idna makes Reply-To's domains),
// each
// counted in UTF-8 (never fewer octets than the charset's), Date and Message-ID at their
// longest, plus the body's octets. Above the message sent by no more than the recipients the
// server refuses, the room left in those two lines, a code page's saving on non-ASCII header
// text, and with DATA the transparency dots and the end-of-data line.
std::uint64_t MessageSizeBound(const Settings& settings, const std::vector<Recipient>& recipients,
                               const Envelope& envelope, const WireBody& body,
                               const content::MessageOptions& options,
                               platform::IdnaConverter& idna);

// How a body of this many octets goes in BDAT chunks: every chunk but the last carries
// chunk_bytes of it, the last what remains, which may be nothing.
std::size_t ChunkCount(std::uint64_t body_bytes, std::size_t chunk_bytes);

// A message its caller built, with every header line, sent as it stands: its data made once
// (line ends CR LF, transparency dots, the end-of-data line), and what tells whether a server
// can take it unchanged.
struct ReadyMessage {
    std::shared_ptr<const WireBody> body;  // one piece; EightBit when a byte is above 127
    std::size_t long_line = 0;  // the first line over 998 octets, counted from 1; 0: none
    bool empty = false;
};
std::shared_ptr<const ReadyMessage> MakeReadyMessage(std::string text);

// The address MAIL FROM carries for a send of these settings.
const std::string& EnvelopeSender(const Settings& settings);

// The wire bodies the sends of one prepared message have needed. A body depends on the
// prepared message, its layout and what the server offers, not on the send, so every send
// after the first takes it as it is. A new prepared message leaves the old one's behind.
class WireBodies {
  public:
    // stuffed: for DATA; otherwise the bytes as BDAT carries them.
    std::shared_ptr<const WireBody> For(const Settings& settings,
                                        const content::MessageOptions& options,
                                        bool stuffed = true);

  private:
    struct Entry {
        std::weak_ptr<const content::PreparedMessage> prepared;
        bool plain_text;
        content::MessageOptions options;
        bool stuffed;
        std::shared_ptr<const WireBody> body;
    };
    std::vector<Entry> m_entries;
    // A ready message's data without transparency, for BDAT.
    std::shared_ptr<const WireBody> ReadyChunks(const std::shared_ptr<const ReadyMessage>& ready);
    std::weak_ptr<const ReadyMessage> m_ready;
    std::shared_ptr<const WireBody> m_ready_chunks;
};

// The message a send of these settings transmits after DATA, as the transmitter's pieces,
// with the From line's address and the To and Cc headers given and its Date and Message-ID
// made now.
std::vector<content::Piece> ComposeMessage(const Settings& settings, std::string_view from,
                                           const AddressHeaders& headers,
                                           platform::Platform& platform,
                                           content::Destination destination,
                                           const content::MessageOptions& options);

// The envelope a send of these settings announces: the MAIL FROM line, then one RCPT TO line
// per recipient of To, Cc and Bcc (none while they hold none), each with its CR LF, in the bytes
// the socket is given, for a server that offers 8BITMIME and SMTPUTF8. SendTest's envelope file and
// the dry run both show these.
std::vector<std::string> EnvelopeLines(const Settings& settings, platform::Platform& platform);

// What a send would transmit, without connecting anywhere.
struct Rehearsal {
    // The MAIL FROM line and one RCPT TO line for each recipient, Bcc's too, each with its
    // CR LF.
    std::vector<std::string> envelope;
    // The message as the server receives it: its bytes without the transparency dots and the
    // closing "." line of the data; every To and Cc recipient named, as if all were accepted.
    std::string message;
};

// What a send of these settings would transmit to a server that offers 8BITMIME and
// SMTPUTF8, as most do; their recipients reconciled already, as a send's are when it begins.
Rehearsal Rehearse(const Settings& settings, platform::Platform& platform);

}  // namespace tarvex::engine
