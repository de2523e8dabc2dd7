#include "engine/outgoing.h"

#include "content/addresses.h"
#include "content/header_text.h"
#include "content/header_values.h"

namespace tarvex::engine {
namespace {

// The server the envelope file and the dry run are written for: one that offers 8BITMIME and
// SMTPUTF8, as most do.
constexpr ExtensionOffer kShownServer{true, true};

}  // namespace

content::MessageOptions MessageOptionsFor(const Settings& settings, const ExtensionOffer& offer) {
    return content::MessageOptions{settings.prepared->charset, offer.eight_bit_mime};
}

content::TextEncoding BodyEncodingOf(const Settings& settings,
                                     const content::MessageOptions& options) {
    const content::PreparedMessage& prepared = *settings.prepared;
    return content::BodyEncoding(content::ChooseLayout(settings.plain_text, prepared), prepared,
                                 options);
}

Expected<Envelope, SendOutcome> ChooseEnvelope(const Settings& settings,
                                               const content::MessageOptions& options,
                                               const ExtensionOffer& offer,
                                               content::TextEncoding body_encoding,
                                               platform::IdnaConverter& idna) {
    Envelope envelope{settings.sender, settings.recipients.Addresses(), {}};
    envelope.parameters.eight_bit_mime = body_encoding == content::TextEncoding::EightBit;
    // The code page's mode sends the addresses as it always has.
    if (options.charset != content::Charset::Utf8) return envelope;

    std::optional<SendOutcome> problem;
    auto choose = [&](std::string& address) {
        content::EnvelopeAddress chosen = content::ForEnvelope(address, offer.smtp_utf8, idna);
        if (chosen.problem != content::AddressProblem::None) {
            problem = SendOutcome::Unsendable(content::AddressProblemText(chosen, address));
            return false;
        }
        if (!content::IsAscii(chosen.address)) envelope.parameters.smtp_utf8 = true;
        address = std::move(chosen.address);
        return true;
    };
    if (!choose(envelope.sender)) return Unexpected(*problem);
    for (std::string& address : envelope.recipients) {
        if (!choose(address)) return Unexpected(*problem);
    }
    return envelope;
}

void AppendToHeader(std::string& header, const RecipientList& recipients, std::size_t index,
                    std::string_view address, const content::MessageOptions& options) {
    const std::vector<std::string>& names = recipients.Names();
    std::string name = index < names.size() ? names[index] : std::string();
    if (name.empty() || name == RecipientList::kNoName) name = std::string(address);
    bool first = header.empty();
    if (!first) header.append(",\r\n\t");
    // "To: " comes before the first mailbox, the fold's tab before each other one.
    header.append(content::MailboxValue(name, address, options, first ? 4 : 1));
}

namespace {

content::HeaderValues HeaderValuesOf(const Settings& settings, std::string_view sender,
                                     const std::string& to_header, platform::Platform& platform,
                                     const content::MessageOptions& options) {
    // "From: " comes before the mailbox.
    return content::HeaderValues{
        content::MailboxValue(settings.sender_name, sender, options, 6),
        to_header,
        content::SubjectValue(settings.subject, options),
        content::DateHeader(platform.clock, settings.stamps.date),
        content::UniqueId(platform.guids, platform.hmac, settings.stamps.id_seed,
                          content::kMessageIdPosition),
        settings.server};
}

}  // namespace

std::vector<content::Piece> ComposeHeader(const Settings& settings, std::string_view sender,
                                          const std::string& to_header,
                                          platform::Platform& platform,
                                          const content::MessageOptions& options,
                                          std::string* message_id) {
    content::HeaderValues values = HeaderValuesOf(settings, sender, to_header, platform, options);
    if (message_id != nullptr) *message_id = "<" + values.UniqueId + "@" + values.ServerName + ">";
    return content::HeaderPieces(values);
}

std::shared_ptr<const WireBody> WireBodies::For(const Settings& settings,
                                                const content::MessageOptions& options) {
    for (const Entry& entry : m_entries) {
        if (entry.prepared.lock() == settings.prepared && entry.plain_text == settings.plain_text &&
            entry.options == options) {
            return entry.body;
        }
    }
    std::erase_if(m_entries, [&settings](const Entry& entry) {
        return entry.prepared.lock() != settings.prepared;
    });
    const content::PreparedMessage& prepared = *settings.prepared;
    auto body = std::make_shared<WireBody>();
    body->encoding = BodyEncodingOf(settings, options);
    body->pieces = content::LayoutPieces(content::ChooseLayout(settings.plain_text, prepared),
                                         prepared, content::Destination::Wire, options);
    for (content::Piece& piece : body->pieces) {
        if (piece.file_part == 0) piece.text = content::ToCharset(piece.text, options.charset);
    }
    m_entries.push_back(Entry{settings.prepared, settings.plain_text, options, body});
    return body;
}

std::vector<content::Piece> ComposeMessage(const Settings& settings, std::string_view sender,
                                           const std::string& to_header,
                                           platform::Platform& platform,
                                           content::Destination destination,
                                           const content::MessageOptions& options) {
    const content::PreparedMessage& prepared = *settings.prepared;
    return content::MessagePieces(HeaderValuesOf(settings, sender, to_header, platform, options),
                                  content::ChooseLayout(settings.plain_text, prepared), prepared,
                                  destination, options);
}

std::vector<std::string> EnvelopeLines(const Settings& settings, platform::Platform& platform) {
    const content::MessageOptions options = MessageOptionsFor(settings, kShownServer);
    // Nothing stops an envelope where SMTPUTF8 is offered.
    Envelope envelope = *ChooseEnvelope(settings, options, kShownServer,
                                        BodyEncodingOf(settings, options), platform.idna);
    std::vector<std::string> lines{content::ToCharset(
        Command::MailFrom(envelope.sender, envelope.parameters).Line(), options.charset)};
    // Without a recipient a send is refused before it announces anyone.
    if (settings.recipients.IsEmpty()) return lines;
    for (const std::string& address : envelope.recipients) {
        lines.push_back(content::ToCharset(Command::RcptTo(address).Line(), options.charset));
    }
    return lines;
}

Rehearsal Rehearse(const Settings& settings, platform::Platform& platform) {
    // The bytes as the transmitter makes them: texts in the message's charset, file parts as
    // prepared.
    const content::MessageOptions options = MessageOptionsFor(settings, kShownServer);
    auto bytes = [&options](std::string_view text) {
        return content::ToCharset(text, options.charset);
    };
    Envelope envelope = *ChooseEnvelope(settings, options, kShownServer,
                                        BodyEncodingOf(settings, options), platform.idna);
    Rehearsal rehearsal;
    rehearsal.envelope = EnvelopeLines(settings, platform);
    std::string to_header;
    for (std::size_t index = 0; index < envelope.recipients.size(); ++index) {
        AppendToHeader(to_header, settings.recipients, index, envelope.recipients[index], options);
    }
    for (const content::Piece& piece : ComposeMessage(
             settings, envelope.sender, to_header, platform, content::Destination::File, options)) {
        if (piece.file_part > 0) {
            rehearsal.message += settings.prepared->file_parts[piece.file_part];
        } else {
            rehearsal.message += bytes(piece.text);
        }
    }
    return rehearsal;
}

}  // namespace tarvex::engine
