#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace tarvex::host {

// Splits a byte stream into newline-terminated lines with a bound on a line's length.
// Bytes are received straight into the buffer, each byte is scanned for the newline once,
// and consumed lines are dropped in bulk, so a line of any size costs time linear in it.
// Memory stays within about the bound plus one receive: a line past the bound is discarded
// as it arrives and reported once.
class LineReader {
  public:
    static constexpr std::size_t kDefaultMaxLine = std::size_t{1} << 30;  // 1 GiB

    explicit LineReader(std::size_t max_line = kDefaultMaxLine, std::size_t chunk = 64 * 1024);

    // Room for the next receive, at least the chunk; Commit tells how much of it was filled.
    std::span<char> ReceiveSpace();
    void Commit(std::size_t received);

    struct Item {
        enum class Kind { Line, Overlong } kind;
        // The line without its line end ("\n" or "\r\n"), which the bound does not count;
        // valid until the next call of any member.
        std::string_view text;
    };
    // The next complete line, or the notice that a line went past the bound.
    std::optional<Item> Next();
    // At end of input: the unterminated last line, if any.
    std::optional<Item> Finish();

    // The line last handed out is not looked at again: when nothing after it is held, a
    // large buffer goes at once rather than at the next receive.
    void LineRead();

    // Gives up the line under way (memory for it ran out): what it still has to come is
    // discarded up to its newline, and the buffer is let go.
    void DropLine();

    std::size_t MaxLine() const { return m_max_line; }
    // Bytes held for input, to see that the bound holds.
    std::size_t BufferSize() const { return m_buffer.size(); }

  private:
    Item Complete(const char* begin, std::size_t length) const;
    void Compact();
    void DiscardThroughNewline();

    // Bytes that are not set when made, mapped from the system: growing to hold a long line
    // moves its pages rather than copying them, and touches only what is received, in huge
    // pages where the system has them.
    class Buffer {
      public:
        Buffer() = default;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer() { Release(); }

        char* data() const { return m_bytes; }
        std::size_t size() const { return m_size; }
        // Keeps what it holds; throws std::bad_alloc when the system refuses.
        void Grow(std::size_t size);
        void Release();

      private:
        char* m_bytes = nullptr;
        std::size_t m_size = 0;
    };

    std::size_t m_max_line;
    std::size_t m_chunk;
    Buffer m_buffer;
    std::size_t m_start = 0;    // first byte not yet handed out
    std::size_t m_scanned = 0;  // bytes from m_start known to hold no newline
    std::size_t m_filled = 0;   // bytes of m_buffer holding data
    bool m_discarding = false;  // inside a line past the bound
};

}  // namespace tarvex::host
