#pragma once

#include <string>
#include <string_view>

namespace tarvex::host {

// Text from a server made safe for a terminal: control characters, which a terminal would
// act on (ESC starts a command, BEL rings, a bare CR overwrites the line), are shown as \xNN.
// TAB, LF and CR LF pairs stay, as do other characters, except the C1 controls U+0080 to
// U+009F, which some terminals also act on (shown as the bytes of their UTF-8 form).
std::string Escaped(std::string_view text);

}  // namespace tarvex::host
