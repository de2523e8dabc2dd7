#include "engine/outgoing.h"

#include "content/codepage.h"
#include "content/header_values.h"
#include "engine/commands.h"

namespace tarvex::engine {

void AppendToHeader(std::string& header, const RecipientList& recipients, std::size_t index) {
    const std::string& address = recipients.ToAddrs()[index];
    const std::vector<std::string>& names = recipients.ToNames();
    std::string name = index < names.size() ? names[index] : std::string();
    if (name.empty() || name == RecipientList::kNoName) name = address;
    if (!header.empty()) header.append(",\r\n\t");
    header.append(name).append(" <").append(address).append(">");
}

std::vector<content::Piece> ComposeMessage(const Settings& settings, const std::string& to_header,
                                           platform::Platform& platform,
                                           content::Destination destination,
                                           const content::MessageOptions& options) {
    const content::PreparedMessage& prepared = *settings.prepared;
    content::HeaderValues values{
        settings.sender_name + " <" + settings.sender + ">",
        to_header,
        settings.subject,
        content::DateHeader(platform.clock, settings.stamps.date),
        content::UniqueId(platform.guids, settings.stamps.id_seed, content::kMessageIdPosition),
        settings.server};
    return content::MessagePieces(values, content::ChooseLayout(settings.plain_text, prepared),
                                  prepared, destination, options);
}

std::vector<std::string> EnvelopeLines(const Settings& settings) {
    std::vector<std::string> lines{content::ToCodePage(Command::MailFrom(settings.sender).Line())};
    // Without a recipient a send is refused before it announces anyone.
    if (settings.recipients.IsSentinel()) return lines;
    for (const std::string& address : settings.recipients.ToAddrs()) {
        lines.push_back(content::ToCodePage(Command::RcptTo(address).Line()));
    }
    return lines;
}

Rehearsal Rehearse(const Settings& settings, platform::Platform& platform) {
    // The bytes as the transmitter makes them: texts in the code page, file parts as prepared.
    Rehearsal rehearsal;
    rehearsal.envelope = EnvelopeLines(settings);
    std::string to_header;
    for (std::size_t index = 0; index < settings.recipients.ToAddrs().size(); ++index) {
        AppendToHeader(to_header, settings.recipients, index);
    }
    for (const content::Piece& piece :
         ComposeMessage(settings, to_header, platform, content::Destination::File)) {
        if (piece.file_part > 0) {
            rehearsal.message += settings.prepared->FileParts[piece.file_part];
        } else {
            rehearsal.message += content::ToCodePage(piece.text);
        }
    }
    return rehearsal;
}

}  // namespace tarvex::engine
