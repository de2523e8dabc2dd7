#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::engine {

// Wire bytes handed to the transmitter and not yet accepted by the socket, oldest first.
// Small texts are owned; large prepared parts are referred to where they live, kept alive by
// their owner, so a send never copies them. A partial acceptance only advances an offset.
class TransmitBuffer {
  public:
    // What the traffic report shows in place of credential bytes, whatever their length.
    static constexpr std::string_view kMask = "********";

    void Append(std::string bytes, bool credential = false);
    // Refers to bytes inside what owner keeps alive.
    void AppendShared(std::shared_ptr<const void> owner, std::string_view bytes);

    bool Empty() const { return m_size == 0; }
    std::size_t Size() const { return m_size; }

    // Every waiting byte, in order, as views valid until the buffer next changes.
    const std::vector<std::string_view>& Pieces();
    // Drops the first n waiting bytes (n no more than Size()).
    void Consume(std::size_t n);
    // Drops the newest bytes, none of them taken yet, until size are left.
    void TakeBack(std::size_t size);
    void Clear();

    // The waiting bytes with each credential's remainder replaced by kMask; still wire bytes.
    std::string Masked() const;

  private:
    struct Chunk {
        std::string owned;
        std::shared_ptr<const void> owner;  // set when the bytes live elsewhere
        std::string_view shared;
        bool credential = false;
        std::string_view Bytes() const { return owner ? shared : std::string_view(owned); }
    };

    std::deque<Chunk> m_chunks;
    std::size_t m_offset = 0;  // into the front chunk
    std::size_t m_size = 0;
    std::vector<std::string_view> m_pieces;
};

}  // namespace tarvex::engine
