/*
 * Keeps outgoing bytes as a queue of chunks, added at the back and consumed from the front, with
 * m_offset marking how much of the front chunk has gone. m_size must change with every step, since
 * Empty and Size rely on it alone. A sender passes on Pieces, then calls Consume with the count
 * accepted.
 */
#include "engine/transmit_buffer.h"

#include <algorithm>

namespace tarvex::engine {

void TransmitBuffer::Append(std::string bytes, bool credential) {
    if (bytes.empty()) return;
    m_size += bytes.size();
    m_chunks.push_back(Chunk{std::move(bytes), nullptr, {}, credential});
}

void TransmitBuffer::AppendShared(std::shared_ptr<const void> owner, std::string_view bytes) {
    if (bytes.empty()) return;
    m_size += bytes.size();
    m_chunks.push_back(Chunk{{}, std::move(owner), bytes, false});
}

const std::vector<std::string_view>& TransmitBuffer::Pieces() {
    m_pieces.clear();
    bool first = true;
    for (const Chunk& chunk : m_chunks) {
        std::string_view bytes = chunk.Bytes();
        m_pieces.push_back(first ? bytes.substr(m_offset) : bytes);
        first = false;
    }
    return m_pieces;
}

void TransmitBuffer::Consume(std::size_t n) {
    m_size -= n;
    while (n > 0 && !m_chunks.empty()) {
        // With chunks of 5 and 4 bytes and m_offset 2, consuming 4 finds 3 left, pops the first
        // chunk and leaves m_offset at 1 in the second.
        std::size_t left = m_chunks.front().Bytes().size() - m_offset;
        if (n < left) {
            m_offset += n;
            return;
        }
        n -= left;
        m_chunks.pop_front();
        m_offset = 0;
    }
}

void TransmitBuffer::Clear() {
    m_chunks.clear();
    m_pieces.clear();
    m_offset = 0;
    m_size = 0;
}

std::string TransmitBuffer::Masked() const {
    std::string text;
    text.reserve(m_size);
    bool first = true;
    for (const Chunk& chunk : m_chunks) {
        // A credential partly sent still shows the full mask, so its length stays hidden.
        if (chunk.credential) {
            text.append(kMask);
        } else {
            text.append(chunk.Bytes().substr(first ? m_offset : 0));
        }
        first = false;
    }
    return text;
}

void TransmitBuffer::TakeBack(std::size_t size) {
    while (m_size > size && !m_chunks.empty()) {
        Chunk& last = m_chunks.back();
        // A lone chunk is also the front one, so its bytes already consumed do not count as
        // waiting.
        std::size_t bytes = last.Bytes().size() - (m_chunks.size() == 1 ? m_offset : 0);
        std::size_t drop = std::min(bytes, m_size - size);
        m_size -= drop;
        if (drop == bytes) {
            m_chunks.pop_back();
            if (m_chunks.empty()) m_offset = 0;
        } else if (last.owner) {
            last.shared.remove_suffix(drop);
        } else {
            last.owned.resize(last.owned.size() - drop);
        }
    }
    m_pieces.clear();
}

}  // namespace tarvex::engine
