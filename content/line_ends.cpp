/*
 * Rewrites a text so that its line ends are CR LF, jumping from one CR or LF to the next and
 * copying the stretch between them whole.
 */
#include "content/line_ends.h"

#include <cstring>

namespace tarvex::content {

std::string NormalizeLineEnds(std::string_view text) {
    std::string result;
    result.reserve(text.size() + text.size() / 32);
    const char* p = text.data();
    const char* end = p + text.size();
    // The next CR and the next LF, each searched for again only once passed.
    auto next = [end](const char* from, char c) {
        const void* found = std::memchr(from, c, static_cast<std::size_t>(end - from));
        return found ? static_cast<const char*>(found) : end;
    };
    const char* cr = next(p, '\r');
    const char* lf = next(p, '\n');
    while (p < end) {
        if (cr < p) cr = next(p, '\r');
        if (lf < p) lf = next(p, '\n');
        const char* stop = cr < lf ? cr : lf;
        result.append(p, stop);
        if (stop == end) break;
        result.append("\r\n");
        // A CR with an LF right after it is passed as one line end; "\n\r" counts as two and gives
        // two CR LF pairs.
        p = stop + (stop == cr && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
    }
    return result;
}

}  // namespace tarvex::content
