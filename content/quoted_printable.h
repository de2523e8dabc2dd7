#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::content {

// Quoted-printable (RFC 2045 6.7) of bytes whose line ends are CR LF, bare CR or bare LF:
// each line end becomes a CR LF hard break; "=", controls other than TAB and bytes above 126
// become =XX, as do a TAB or space that ends a line; soft breaks keep every line to 76
// characters.
std::string EncodeQuotedPrintable(std::string_view bytes);

// The length in octets of the longest line, line ends as above not counted.
std::size_t LongestLine(std::string_view bytes);

// The prepared HTML body's bytes made quoted-printable as far as they are not already: every
// byte above 127 and every control but TAB, CR and LF written =XX. Lines are left as they are
// (the caller sees that they keep within SMTP's limit), and so is every other byte.
std::string EscapeHighAndControls(std::string_view bytes);
// Whether EscapeHighAndControls would change anything.
bool NeedsEscapes(std::string_view bytes);
// The length in octets of the longest line EscapeHighAndControls would give.
std::size_t LongestEscapedLine(std::string_view bytes);

// The text with every "=3D" (in any letter case) turned back into "=", the one escape the
// prepared HTML body carries.
std::string UnescapeEquals(std::string_view text);

}  // namespace tarvex::content
