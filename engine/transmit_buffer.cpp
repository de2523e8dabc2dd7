/*
 * Holds outgoing bytes as a queue of chunks and lends them out as views without joining them. A
 * sender takes Pieces, writes what it can, then passes the accepted count to Consume. The queue,
 * m_offset and m_size move together: m_offset is how far the front chunk has gone, and m_size
 * counts what still waits.
 */
#include "engine/transmit_buffer.h"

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
        // With chunks of 5 and 10 bytes, Consume(7) pops the first, leaves n at 2 and stops with
        // m_offset at 2 in the second.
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
        if (chunk.credential) {
            text.append(kMask);
        } else {
            text.append(chunk.Bytes().substr(first ? m_offset : 0));
        }
        first = false;
    }
    return text;
}

}  // namespace tarvex::engine
