#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::content {

// How the texts of a message are written. Latin1 is the system code page (Windows-1252),
// declared "iso-8859-1"; Utf8 writes the texts as UTF-8 with every text part and non-ASCII
// header text encoded so that the message stays 7-bit.
enum class Charset { Latin1, Utf8 };

// What the message builder needs to know beyond the texts. The defaults give the message
// exactly as it has always been written, wherever no mend applies.
struct MessageOptions {
    Charset charset = Charset::Latin1;
    // Whether the server offers 8BITMIME (RFC 6152): a Latin1 plain text part with bytes
    // above 127 is then declared 8bit, otherwise it goes as quoted-printable.
    bool eight_bit_mime = false;

    bool operator==(const MessageOptions&) const = default;
};

// "iso-8859-1" or "utf-8", in any letter case; nothing for another name.
std::optional<Charset> CharsetFromName(std::string_view name);
// The name written into charset parameters.
std::string_view CharsetName(Charset charset);

// The bytes of a text in the charset: the code page for Latin1, the text itself for Utf8.
std::string ToCharset(std::string_view text, Charset charset);
// The text of bytes in the charset, for showing them.
std::string FromCharset(std::string_view bytes, Charset charset);

// The charset "auto" stands for: Latin1 when every text and address is ASCII (the message is
// then the one Latin1 has always given), Utf8 otherwise. Texts that came in the code page
// (code_page_input) keep Latin1 as long as every text fits the code page and every address
// is ASCII, so that they go out in the charset they came in.
Charset AutomaticCharset(const std::vector<std::string_view>& texts,
                         const std::vector<std::string_view>& addresses,
                         bool code_page_input = false);

// Whether every byte of the text is below 128.
bool IsAscii(std::string_view text);

}  // namespace tarvex::content
