#include "engine/message_feed.h"

#include <algorithm>

namespace tarvex::engine {

MessageFeed MessageFeed::Data(content::PieceReader cursor, std::vector<std::string> header,
                              std::uint64_t body_bytes, bool quit_behind) {
    MessageFeed feed(std::move(cursor), std::move(header), body_bytes);
    feed.Allow(1, quit_behind);
    return feed;
}

MessageFeed MessageFeed::Chunks(content::PieceReader cursor, std::vector<std::string> header,
                                std::uint64_t body_bytes, std::uint64_t step, std::size_t total) {
    MessageFeed feed(std::move(cursor), std::move(header), body_bytes);
    feed.m_chunked = true;
    feed.m_step = std::max<std::uint64_t>(step, 1);
    feed.m_total = total;
    return feed;
}

void MessageFeed::Allow(std::size_t stop, bool quit_behind) {
    m_stop = std::min(stop, m_total);
    m_quit_behind = quit_behind;
}

void MessageFeed::Open(Transmitter& out) {
    const std::size_t n = m_next;
    std::uint64_t header_bytes = 0;
    for (const std::string& line : m_header) header_bytes += line.size();
    if (m_chunked) {
        // Chunk n carries the body's octets from n * step: step of them, the last what remains.
        const bool last = n + 1 == m_total;
        const std::uint64_t begin = n * m_step;
        const std::uint64_t end = last ? m_body_bytes : begin + m_step;
        m_left = end - begin;
        out.Queue(Command::Bdat(m_left + header_bytes, last));
    } else {
        m_left = m_body_bytes;
    }
    for (std::string& line : m_header) out.Append(std::move(line));
    m_header.clear();
    m_open = true;
}

std::optional<SendOutcome> MessageFeed::TopUp(Transmitter& out, std::size_t ahead) {
    while (out.Size() < ahead) {
        if (!m_open) {
            if (m_next >= m_stop) break;
            Open(out);
        }
        if (m_left > 0) {
            Expected<content::Stretch, content::FileChanged> stretch = m_cursor.Take(m_left);
            if (!stretch) return SendOutcome::ChangedFile(std::move(stretch.error().path));
            // The body's octets were counted from its pieces: a cursor that runs dry first
            // would leave a chunk short of its BDAT line, which the server cannot tell.
            if (stretch->bytes.empty()) return SendOutcome::Of(Kind::SendFailed);
            m_left -= stretch->bytes.size();
            out.AppendShared(std::move(stretch->owner), stretch->bytes);
            continue;
        }
        m_open = false;
        const bool last = ++m_next == m_total;
        if (last && m_quit_behind) out.Queue(Command::Quit());
    }
    return std::nullopt;
}

}  // namespace tarvex::engine
