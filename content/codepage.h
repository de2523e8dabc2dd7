#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex::content {

// Text inside the component is UTF-8; what goes to the socket or a file, and what comes from
// them, is bytes of the system code page (Windows-1252). A character the code page cannot
// hold becomes "?".
std::string ToCodePage(std::string_view text);
std::string FromCodePage(std::string_view bytes);
// Whether ToCodePage keeps every character of the text (well-formed UTF-8, nothing made "?").
bool FitsCodePage(std::string_view text);
// Whether the bytes are well-formed UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF).
bool IsUtf8(std::string_view bytes);
// How many bytes from the start are below 128.
std::size_t AsciiPrefix(std::string_view bytes);

}  // namespace tarvex::content
