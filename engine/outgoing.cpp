#include "engine/outgoing.h"

#include <algorithm>

#include "content/addresses.h"
#include "content/header_text.h"
#include "content/header_values.h"
#include "content/message_layout.h"

namespace tarvex::engine {
namespace {

// The server the envelope file and the dry run are written for: one that offers 8BITMIME and
// SMTPUTF8, as most do.
constexpr ExtensionOffer kShownServer{true, true};

}  // namespace

content::MessageOptions MessageOptionsFor(const Settings& settings, const ExtensionOffer& offer) {
    // A ready message's bytes are never converted; its envelope goes as UTF-8 mode sends one,
    // so that a non-ASCII address takes the form the server can take.
    if (settings.ready)
        return content::MessageOptions{content::Charset::Utf8, offer.eight_bit_mime};
    return content::MessageOptions{settings.prepared->charset, offer.eight_bit_mime};
}

namespace {

// RFC 5321 4.5.3.1.6: a line of text is at most 998 octets and its CR LF.
constexpr std::size_t kLongestLine = 998;

bool NeedsTransparency(std::string_view text) {
    if (text.starts_with('.')) return true;
    for (std::size_t at = text.find_first_of("\r\n"); at != std::string_view::npos;
         at = text.find_first_of("\r\n", at + 1)) {
        bool pair = text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
        if (!pair) return true;
        ++at;  // the LF of the pair
        if (at + 1 < text.size() && text[at + 1] == '.') return true;
    }
    return false;
}

}  // namespace

std::shared_ptr<const ReadyMessage> MakeReadyMessage(std::string text) {
    auto ready = std::make_shared<ReadyMessage>();
    ready->empty = text.empty();
    // Most messages need neither: their bytes are moved in as they are.
    std::string data = NeedsTransparency(text) ? content::TransparentBody(text) : std::move(text);
    std::size_t line = 1;
    std::size_t line_start = 0;
    bool eight_bit = false;
    for (std::size_t at = 0; at < data.size(); ++at) {
        unsigned char byte = static_cast<unsigned char>(data[at]);
        if (byte > 127) eight_bit = true;
        if (byte != '\n') continue;
        // A stuffed period is not the message's own.
        std::size_t length = at - 1 - line_start;
        if (data[line_start] == '.' && length > 0) --length;
        if (length > kLongestLine && ready->long_line == 0) ready->long_line = line;
        ++line;
        line_start = at + 1;
    }
    if (line_start < data.size()) {
        std::size_t length = data.size() - line_start;
        if (data[line_start] == '.') --length;
        if (length > kLongestLine && ready->long_line == 0) ready->long_line = line;
        // The end-of-data line must begin a line of its own.
        data.append("\r\n");
    }
    data.append(".\r\n");
    auto body = std::make_shared<WireBody>();
    body->encoding = eight_bit ? content::TextEncoding::EightBit : content::TextEncoding::SevenBit;
    body->bytes = data.size();
    body->pieces.push_back(content::Piece{std::move(data), 0});
    ready->body = std::move(body);
    return ready;
}

const std::string& EnvelopeSender(const Settings& settings) {
    return settings.envelope_from.empty() ? settings.sender : settings.envelope_from;
}

// The layout is chosen from the same two values as in WireBodies::For and ComposeMessage. If they
// differed, the envelope could announce an encoding the body does not use.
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
    if (settings.ready) {
        if (settings.ready->long_line != 0) {
            return Unexpected(SendOutcome::LongLine(settings.ready->long_line));
        }
        if (body_encoding == content::TextEncoding::EightBit && !offer.eight_bit_mime) {
            return Unexpected(SendOutcome::Of(Kind::EightBitNotOffered));
        }
    }
    Envelope envelope{EnvelopeSender(settings), settings.sender, {}, {}};
    for (Recipient& recipient : EveryRecipient(settings)) {
        envelope.recipients.push_back(std::move(recipient.address));
    }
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
    if (!choose(envelope.sender) || !choose(envelope.from)) return Unexpected(*problem);
    for (std::string& address : envelope.recipients) {
        if (!choose(address)) return Unexpected(*problem);
    }
    return envelope;
}

std::vector<Recipient> EveryRecipient(const Settings& settings) {
    std::vector<Recipient> every;
    AppendRecipients(every, settings.recipients, RecipientKind::To);
    AppendRecipients(every, settings.cc, RecipientKind::Cc);
    AppendRecipients(every, settings.bcc, RecipientKind::Bcc);
    return every;
}

namespace {

// "To: " and "Cc: " come before the first mailbox of their lists, "Reply-To: " before its.
constexpr std::size_t kListColumn = 4;
constexpr std::size_t kReplyToColumn = 10;

void AppendNamed(std::string& list, std::string_view name, std::string_view address,
                 const content::MessageOptions& options) {
    // A missing name is "-"; the address itself stands for it.
    if (name.empty() || name == RecipientList::kNoName) name = address;
    content::AppendMailbox(list, name, address, options, kListColumn);
}

// One entry of ReplyTo: an address, or "Name <address>" with the name quoted or not.
std::pair<std::string, std::string> NameAndAddress(std::string_view entry) {
    entry = TrimSpaces(entry);
    std::size_t open = entry.rfind('<');
    if (!entry.ends_with('>') || open == std::string_view::npos) return {"", std::string(entry)};
    std::string_view name = TrimSpaces(entry.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    return {std::string(name),
            std::string(TrimSpaces(entry.substr(open + 1, entry.size() - open - 2)))};
}

std::string ReplyToValue(const Settings& settings, const content::MessageOptions& options,
                         platform::IdnaConverter& idna) {
    std::string list;
    std::string_view rest = settings.reply_to;
    while (!rest.empty()) {
        std::size_t star = rest.find('*');
        auto [name, address] = NameAndAddress(rest.substr(0, star));
        rest.remove_prefix(star == std::string_view::npos ? rest.size() : star + 1);
        // As in ToEmail, what holds no "@" is no address.
        if (address.find('@') == std::string::npos) continue;
        // A non-ASCII domain as its A-label, which every reader takes; a non-ASCII local part
        // has no such form and stays.
        content::EnvelopeAddress ascii = content::ForEnvelope(address, false, idna);
        if (ascii.problem == content::AddressProblem::None) address = std::move(ascii.address);
        content::AppendMailbox(list, name, address, options, kReplyToColumn);
    }
    return list;
}

// Room for the Date line's date-time ("Tue, 22 Dec 2026 09:05:07 GMT" and its numeric-zone
// form are shorter) and for a Message-ID's identifier (36 characters).
constexpr std::size_t kDateRoom = 40;
constexpr std::size_t kIdRoom = 40;

}  // namespace

void AppendToHeader(AddressHeaders& headers, const Recipient& recipient, std::string_view address,
                    const content::MessageOptions& options) {
    switch (recipient.kind) {
        case RecipientKind::To:
            AppendNamed(headers.to, recipient.name, address, options);
            break;
        case RecipientKind::Cc:
            AppendNamed(headers.cc, recipient.name, address, options);
            break;
        case RecipientKind::Bcc:
            break;
    }
}

namespace {

std::vector<std::string> UserLinesOf(const Settings& settings,
                                     const content::MessageOptions& options) {
    std::vector<std::string> lines;
    for (const content::UserHeader& header : settings.user_headers) {
        lines.push_back(content::UserHeaderLine(header, options));
    }
    return lines;
}

}  // namespace

AddedHeaders AddedHeadersOf(const Settings& settings, const content::MessageOptions& options,
                            platform::IdnaConverter& idna) {
    AddedHeaders added;
    std::vector<Recipient> cc;
    AppendRecipients(cc, settings.cc, RecipientKind::Cc);
    for (const Recipient& recipient : cc) {
        content::EnvelopeAddress ascii = content::ForEnvelope(recipient.address, false, idna);
        bool converted = ascii.problem == content::AddressProblem::None;
        AppendNamed(added.cc, recipient.name, converted ? ascii.address : recipient.address,
                    options);
    }
    added.reply_to = ReplyToValue(settings, options, idna);
    added.user_lines = UserLinesOf(settings, options);
    return added;
}

namespace {

content::HeaderValues HeaderValuesWith(const Settings& settings, std::string_view from,
                                       const AddressHeaders& headers, std::string date_line,
                                       std::string unique_id, platform::IdnaConverter& idna,
                                       const content::MessageOptions& options) {
    // "From: " comes before the mailbox.
    return content::HeaderValues{content::MailboxValue(settings.sender_name, from, options, 6),
                                 headers.to,
                                 content::SubjectValue(settings.subject, options),
                                 std::move(date_line),
                                 std::move(unique_id),
                                 settings.server,
                                 headers.cc,
                                 ReplyToValue(settings, options, idna),
                                 UserLinesOf(settings, options)};
}

content::HeaderValues HeaderValuesOf(const Settings& settings, std::string_view from,
                                     const AddressHeaders& headers, platform::Platform& platform,
                                     const content::MessageOptions& options) {
    return HeaderValuesWith(settings, from, headers,
                            content::DateHeader(platform.clock, settings.stamps.date),
                            content::UniqueId(platform.guids, platform.hmac,
                                              settings.stamps.id_seed, content::kMessageIdPosition),
                            platform.idna, options);
}

}  // namespace

std::vector<content::Piece> ComposeHeader(const Settings& settings, std::string_view from,
                                          const AddressHeaders& headers,
                                          platform::Platform& platform,
                                          const content::MessageOptions& options,
                                          std::string* message_id) {
    // A ready message brings its own.
    if (settings.ready) return {};
    content::HeaderValues values = HeaderValuesOf(settings, from, headers, platform, options);
    if (message_id != nullptr) *message_id = "<" + values.UniqueId + "@" + values.ServerName + ">";
    return content::HeaderPieces(values);
}

namespace {

std::string LowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<std::string> NotifyValue(std::string_view text) {
    text = Trimmed(text);
    if (text.empty()) return std::string();
    std::string lower = LowerAscii(text);
    if (lower == "never") return lower;
    std::string kept;
    std::string_view rest = lower;
    for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view item = Trimmed(rest.substr(0, comma));
        if (item != "success" && item != "failure" && item != "delay") return std::nullopt;
        // "never" stands alone; each of the others at most once.
        if (("," + kept + ",").find("," + std::string(item) + ",") != std::string::npos) {
            return std::nullopt;
        }
        if (!kept.empty()) kept += ',';
        kept += item;
        if (comma == std::string_view::npos) return kept;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<std::string> ReturnContentValue(std::string_view text) {
    std::string lower = LowerAscii(Trimmed(text));
    if (lower.empty() || lower == "full" || lower == "headers") return lower;
    return std::nullopt;
}

bool IsEnvelopeId(std::string_view text) {
    for (char c : text) {
        if (c < ' ' || c > '~') return false;
    }
    return Xtext(text).size() <= 100;
}

bool WantsDsn(const Settings& settings) {
    return !settings.notify.empty() || !settings.return_content.empty() ||
           !settings.envelope_id.empty();
}

void AddDsnParameters(Envelope& envelope, const Settings& settings) {
    if (!settings.return_content.empty()) {
        envelope.parameters.ret = settings.return_content == "full" ? "FULL" : "HDRS";
    }
    if (!settings.envelope_id.empty()) envelope.parameters.envid = Xtext(settings.envelope_id);
    // The keywords go in capitals, as the RFC's examples write them.
    envelope.notify = settings.notify;
    for (char& c : envelope.notify) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    envelope.original_recipients = true;
}

RcptParameters RecipientParameters(const Envelope& envelope, std::string_view address) {
    RcptParameters parameters{envelope.notify, {}};
    if (envelope.original_recipients) parameters.orcpt = Xtext(address);
    return parameters;
}

std::uint64_t MessageSizeBound(const Settings& settings, const std::vector<Recipient>& recipients,
                               const Envelope& envelope, const WireBody& body,
                               const content::MessageOptions& options,
                               platform::IdnaConverter& idna) {
    std::uint64_t size = body.bytes;
    // A ready message brings its header lines in its body.
    if (settings.ready) return size;
    AddressHeaders headers;
    for (std::size_t index = 0; index < recipients.size() && index < envelope.recipients.size();
         ++index) {
        AppendToHeader(headers, recipients[index], envelope.recipients[index], options);
    }
    for (const content::Piece& piece : content::HeaderPieces(HeaderValuesWith(
             settings, envelope.from, headers, "Date: " + std::string(kDateRoom, 'x'),
             std::string(kIdRoom, 'x'), idna, options))) {
        size += piece.text.size();
    }
    return size;
}

std::shared_ptr<const WireBody> WireBodies::ReadyChunks(
    const std::shared_ptr<const ReadyMessage>& ready) {
    if (m_ready.lock() == ready && m_ready_chunks) return m_ready_chunks;
    // The ready message keeps its data stuffed, for DATA; BDAT takes it back without the dots
    // and the end-of-data line, once for the message.
    const std::string& data = ready->body->pieces.front().text;
    std::string_view stuffed(data);
    stuffed.remove_suffix(3);
    auto body = std::make_shared<WireBody>();
    body->encoding = ready->body->encoding;
    body->stuffed = false;
    std::string bytes;
    bytes.reserve(stuffed.size());
    bool line_start = true;
    for (char c : stuffed) {
        if (!(line_start && c == '.')) bytes.push_back(c);
        line_start = line_start && c == '.' ? false : c == '\n';
    }
    body->bytes = bytes.size();
    body->pieces.push_back(content::Piece{std::move(bytes), 0});
    m_ready = ready;
    m_ready_chunks = body;
    return body;
}

std::size_t ChunkCount(std::uint64_t body_bytes, std::size_t chunk_bytes) {
    return static_cast<std::size_t>(body_bytes / std::max<std::size_t>(chunk_bytes, 1)) + 1;
}

std::shared_ptr<const WireBody> WireBodies::For(const Settings& settings,
                                                const content::MessageOptions& options,
                                                bool stuffed) {
    if (settings.ready) return stuffed ? settings.ready->body : ReadyChunks(settings.ready);
    for (const Entry& entry : m_entries) {
        if (entry.prepared.lock() == settings.prepared && entry.plain_text == settings.plain_text &&
            entry.options == options && entry.stuffed == stuffed) {
            return entry.body;
        }
    }
    std::erase_if(m_entries, [&settings](const Entry& entry) {
        return entry.prepared.lock() != settings.prepared;
    });
    const content::PreparedMessage& prepared = *settings.prepared;
    auto body = std::make_shared<WireBody>();
    body->encoding = BodyEncodingOf(settings, options);
    body->stuffed = stuffed;
    body->pieces = content::LayoutPieces(
        content::ChooseLayout(settings.plain_text, prepared), prepared,
        stuffed ? content::Destination::Wire : content::Destination::Chunks, options);
    for (content::Piece& piece : body->pieces) {
        if (piece.file_part == 0) {
            piece.text = content::ToCharset(piece.text, options.charset);
            body->bytes += piece.text.size();
        } else {
            body->bytes += prepared.file_parts[piece.file_part].size();
        }
    }
    m_entries.push_back(Entry{settings.prepared, settings.plain_text, options, stuffed, body});
    return body;
}

std::vector<content::Piece> ComposeMessage(const Settings& settings, std::string_view from,
                                           const AddressHeaders& headers,
                                           platform::Platform& platform,
                                           content::Destination destination,
                                           const content::MessageOptions& options) {
    const content::PreparedMessage& prepared = *settings.prepared;
    return content::MessagePieces(HeaderValuesOf(settings, from, headers, platform, options),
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
    AddressHeaders headers;
    std::vector<Recipient> every = EveryRecipient(settings);
    for (std::size_t index = 0; index < every.size(); ++index) {
        AppendToHeader(headers, every[index], envelope.recipients[index], options);
    }
    for (const content::Piece& piece : ComposeMessage(settings, envelope.from, headers, platform,
                                                      content::Destination::File, options)) {
        if (piece.file_part > 0) {
            rehearsal.message += settings.prepared->file_parts[piece.file_part].Bytes();
        } else {
            rehearsal.message += bytes(piece.text);
        }
    }
    return rehearsal;
}

}  // namespace tarvex::engine
