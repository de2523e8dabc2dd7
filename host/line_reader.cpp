#include "host/line_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/memory.h"

namespace tarvex::host {

void LineReader::Buffer::Grow(std::size_t size) {
    void* grown = m_bytes == nullptr ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : ::mremap(m_bytes, m_size, size, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    m_bytes = static_cast<char*>(grown);
    m_size = size;
    platform::PreferLargePages(m_bytes, m_size);
}

void LineReader::Buffer::Release() {
    if (m_bytes != nullptr) ::munmap(m_bytes, m_size);
    m_bytes = nullptr;
    m_size = 0;
}

namespace {

// A buffer this many chunks long or more is not kept once the line it grew for is done.
constexpr std::size_t kLargeBuffer = 16;

}  // namespace

LineReader::LineReader(std::size_t max_line, std::size_t chunk)
    : m_max_line(max_line), m_chunk(std::max<std::size_t>(chunk, 1)) {}

void LineReader::Compact() {
    if (m_start == 0) return;
    // Only the unfinished line moves, and once moved to the front it stays there until it is
    // complete, so every byte moves at most once.
    std::size_t pending = m_filled - m_start;
    if (pending > m_start && m_filled + m_chunk <= m_buffer.size()) return;
    if (pending > 0) std::memmove(m_buffer.data(), m_buffer.data() + m_start, pending);
    m_filled = pending;
    m_start = 0;
}

std::span<char> LineReader::ReceiveSpace() {
    Compact();
    // A large request is not held on to once it has been served.
    if (m_filled == 0 && m_buffer.size() > kLargeBuffer * m_chunk) m_buffer.Release();
    std::size_t needed = m_filled + m_chunk;
    if (m_buffer.size() < needed) {
        // Grow geometrically, but never far past what one line in bounds can need.
        std::size_t cap = m_max_line + 4 * m_chunk;
        std::size_t grown = std::max(needed, std::min(m_buffer.size() * 2, cap));
        m_buffer.Grow(grown);
    }
    // All the room there is: a long line comes in as few reads as the pipe allows.
    return {m_buffer.data() + m_filled, m_buffer.size() - m_filled};
}

void LineReader::Commit(std::size_t received) {
    m_filled += std::min(received, m_buffer.size() - m_filled);
    if (m_discarding) DiscardThroughNewline();
}

void LineReader::DiscardThroughNewline() {
    const char* begin = m_buffer.data() + m_start;
    const char* end = m_buffer.data() + m_filled;
    const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
    if (newline == nullptr) {
        m_start = m_filled = m_scanned = 0;
        return;
    }
    m_start = static_cast<std::size_t>(newline - m_buffer.data()) + 1;
    m_scanned = 0;
    m_discarding = false;
}

void LineReader::LineRead() {
    if (m_start == m_filled && m_buffer.size() > kLargeBuffer * m_chunk) {
        m_start = m_filled = m_scanned = 0;
        m_buffer.Release();
    }
}

void LineReader::DropLine() {
    m_discarding = true;
    m_start = m_filled = m_scanned = 0;
    m_buffer.Release();
}

LineReader::Item LineReader::Complete(const char* begin, std::size_t length) const {
    if (length > 0 && begin[length - 1] == '\r') --length;
    if (length > m_max_line) return Item{Item::Kind::Overlong, {}};
    return Item{Item::Kind::Line, {begin, length}};
}

std::optional<LineReader::Item> LineReader::Next() {
    if (m_discarding) return std::nullopt;
    const char* begin = m_buffer.data() + m_start;
    const char* from = begin + m_scanned;
    const char* end = m_buffer.data() + m_filled;
    const char* newline =
        from < end ? static_cast<const char*>(std::memchr(from, '\n', end - from)) : nullptr;
    if (newline == nullptr) {
        m_scanned = static_cast<std::size_t>(end - begin);
        // One byte of slack: a "\r" at the end may belong to the line end.
        if (m_scanned > m_max_line + 1) {
            m_discarding = true;
            m_start = m_filled = m_scanned = 0;
            return Item{Item::Kind::Overlong, {}};
        }
        return std::nullopt;
    }
    std::size_t length = static_cast<std::size_t>(newline - begin);
    m_start += length + 1;
    m_scanned = 0;
    return Complete(begin, length);
}

std::optional<LineReader::Item> LineReader::Finish() {
    if (m_discarding) {
        // Already reported when it went past the bound.
        m_discarding = false;
        m_start = m_filled = m_scanned = 0;
        return std::nullopt;
    }
    std::size_t length = m_filled - m_start;
    if (length == 0) return std::nullopt;
    const char* begin = m_buffer.data() + m_start;
    m_start = m_filled = m_scanned = 0;
    return Complete(begin, length);
}

}  // namespace tarvex::host
