#include "content/message_options.h"

#include "content/codepage.h"
#include "content/text_match.h"

namespace tarvex::content {

std::optional<Charset> CharsetFromName(std::string_view name) {
    if (EqualsCaseless(name, "iso-8859-1")) return Charset::Latin1;
    if (EqualsCaseless(name, "utf-8")) return Charset::Utf8;
    return std::nullopt;
}

std::string_view CharsetName(Charset charset) {
    return charset == Charset::Utf8 ? "utf-8" : "iso-8859-1";
}

std::string ToCharset(std::string_view text, Charset charset) {
    return charset == Charset::Utf8 ? std::string(text) : ToCodePage(text);
}

std::string FromCharset(std::string_view bytes, Charset charset) {
    return charset == Charset::Utf8 ? std::string(bytes) : FromCodePage(bytes);
}

Charset AutomaticCharset(const std::vector<std::string_view>& texts,
                         const std::vector<std::string_view>& addresses, bool code_page_input) {
    for (std::string_view text : texts) {
        if (code_page_input ? !FitsCodePage(text) : !IsAscii(text)) return Charset::Utf8;
    }
    for (std::string_view address : addresses) {
        if (!IsAscii(address)) return Charset::Utf8;
    }
    return Charset::Latin1;
}

bool IsAscii(std::string_view text) {
    return AsciiPrefix(text) == text.size();
}

}  // namespace tarvex::content
