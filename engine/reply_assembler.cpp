#include "engine/reply_assembler.h"

namespace tarvex::engine {
namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The code of a line that begins with three digits, or -1.
int LineCode(std::string_view line) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

}  // namespace

void ReplyAssembler::Feed(std::string_view bytes) {
    if (!m_overflowed) m_pending.append(bytes);
}

std::optional<Reply> ReplyAssembler::Take() {
    while (!m_overflowed) {
        std::size_t end = m_pending.find('\n', m_scanned);
        if (end == std::string::npos) {
            m_scanned = m_pending.size();
            if (m_pending.size() > kLimit) {
                m_overflowed = true;
                m_pending.clear();
            }
            return std::nullopt;
        }
        std::size_t start = m_line_start;
        m_scanned = end + 1;
        m_line_start = m_scanned;
        std::string_view line(m_pending.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        int code = LineCode(line);
        if (!m_in_reply) {
            if (code < 0) {
                m_pending.erase(0, m_scanned);
                m_scanned = 0;
                m_line_start = 0;
                continue;
            }
            m_in_reply = true;
        }
        bool continues = code < 0 || (line.size() > 3 && line[3] == '-');
        if (continues) continue;

        Reply reply{LineCode(m_pending), m_pending.substr(0, m_scanned)};
        m_pending.erase(0, m_scanned);
        m_scanned = 0;
        m_line_start = 0;
        m_in_reply = false;
        return reply;
    }
    return std::nullopt;
}

void ReplyAssembler::Clear() {
    m_pending.clear();
    m_scanned = 0;
    m_line_start = 0;
    m_in_reply = false;
    m_overflowed = false;
}

}  // namespace tarvex::engine
