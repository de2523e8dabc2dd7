#include "engine/envelope.h"

#include "content/codepage.h"
#include "engine/commands.h"

namespace tarvex::engine {

std::string EnvelopeText(const Settings& settings) {
    std::string lines = Command::MailFrom(settings.sender).Line();
    // Without a recipient a send is refused before it announces anyone.
    if (settings.recipients.IsSentinel()) return content::ToCodePage(lines);
    for (const std::string& address : settings.recipients.ToAddrs()) {
        lines += Command::RcptTo(address).Line();
    }
    return content::ToCodePage(lines);
}

}  // namespace tarvex::engine
