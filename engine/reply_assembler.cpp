/*
 * Builds whole replies from bytes that may arrive cut anywhere. Feed appends, and Take is called
 * until it returns nothing; its offsets and the reply's code persist between calls, so a
 * half-received reply is resumed. After a fault both do nothing until Clear.
 */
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
    if (!m_fault) m_pending.append(bytes);
}

void ReplyAssembler::SetFault(ReplyFault fault, std::string_view line) {
    m_fault = fault;
    // The line may be a view into m_pending, so it is copied before the buffer is cleared.
    m_faulty_line = std::string(line.substr(0, 100));
    m_pending.clear();
    m_pending.shrink_to_fit();
}

std::optional<Reply> ReplyAssembler::Take() {
    while (!m_fault) {
        std::size_t end = m_pending.find('\n', m_scanned);
        if (end == std::string::npos) {
            m_scanned = m_pending.size();
            if (m_pending.size() > kLimit) SetFault(ReplyFault::TooLong, {});
            return std::nullopt;
        }
        std::size_t start = m_line_start;
        m_scanned = end + 1;
        m_line_start = m_scanned;
        std::string_view line(m_pending.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        int code = LineCode(line);
        if (code < 0) {
            SetFault(ReplyFault::NoCode, line);
            return std::nullopt;
        }
        if (m_reply_code >= 0 && code != m_reply_code) {
            SetFault(ReplyFault::MixedCodes, line);
            return std::nullopt;
        }
        m_reply_code = code;
        // A hyphen after the code means more lines follow: "250-a" then "250 b" make one reply.
        // The limit is checked against m_scanned, since later replies may already be waiting in
        // the buffer.
        if (line.size() > 3 && line[3] == '-') {
            if (m_scanned > kLimit) {
                SetFault(ReplyFault::TooLong, {});
                return std::nullopt;
            }
            continue;
        }

        Reply reply{code, m_pending.substr(0, m_scanned)};
        // Bytes past the final line belong to the next reply, so the offsets restart at zero.
        m_pending.erase(0, m_scanned);
        m_scanned = 0;
        m_line_start = 0;
        m_reply_code = -1;
        return reply;
    }
    return std::nullopt;
}

void ReplyAssembler::Clear() {
    m_pending.clear();
    m_scanned = 0;
    m_line_start = 0;
    m_reply_code = -1;
    m_fault.reset();
    m_faulty_line.clear();
}

}  // namespace tarvex::engine
