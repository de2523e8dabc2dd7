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
    content::HeaderValues values{settings.sender_name + " <" + settings.sender + ">",
                                 to_header,
                                 settings.subject,
                                 content::DateHeader(platform.clock),
                                 content::NewUniqueId(platform.guids),
                                 settings.server};
    return content::MessagePieces(values, content::ChooseLayout(settings.plain_text, prepared),
                                  prepared, destination, options);
}

Rehearsal Rehearse(const Settings& settings, platform::Platform& platform) {
    // The bytes as the transmitter makes them: texts in the code page, file parts as prepared.
    Rehearsal rehearsal;
    rehearsal.envelope.push_back(content::ToCodePage(Command::MailFrom(settings.sender).Line()));
    std::string to_header;
    const std::vector<std::string>& addresses = settings.recipients.ToAddrs();
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        rehearsal.envelope.push_back(content::ToCodePage(Command::RcptTo(addresses[index]).Line()));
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
