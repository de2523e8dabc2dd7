#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace tarvex::content {

// Base64 of bytes; with wrap, CR LF after every 76th character except the last one.
std::string Base64Encode(std::string_view bytes, bool wrap);
// Base64 of a text's bytes in the system code page.
std::string Base64EncodeText(std::string_view text, bool wrap);
// Base64 of a whole file; a file that cannot be opened encodes as no bytes.
std::string Base64EncodeFile(platform::FileSystem& files, const std::string& path, bool wrap);
// The decoder the dialogue applies to a 334 challenge, with its quirks; returns text.
std::string Base64Decode(std::string_view text);

}  // namespace tarvex::content
