#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/piece_reader.h"
#include "content/prepared_message.h"
#include "engine/failures.h"
#include "engine/outgoing.h"
#include "engine/transmitter.h"

namespace tarvex::engine {

// A message's bytes after its header, handed to the transmitter a few megabytes ahead of the
// socket rather than all at once, so that a streamed file part is encoded as the transfer
// takes it. After DATA the body goes in one piece; in BDAT chunks each goes behind its BDAT
// line, the first with the header lines, as the dialogue lets them.
class MessageFeed {
  public:
    // The body after DATA, behind the header lines, QUIT behind it where quit_behind.
    static MessageFeed Data(content::PieceReader cursor, std::vector<std::string> header,
                            std::uint64_t body_bytes, bool quit_behind);
    // The body in total chunks of step octets, the last what remains; the first chunk counts
    // the header lines as well. None goes until Allow.
    static MessageFeed Chunks(content::PieceReader cursor, std::vector<std::string> header,
                              std::uint64_t body_bytes, std::uint64_t step, std::size_t total);

    // Lets the chunks before stop go, QUIT behind the last where quit_behind.
    void Allow(std::size_t stop, bool quit_behind);
    // Hands the transmitter more until it holds `ahead` octets or nothing more may go yet: the
    // failure that ends the send, or nothing.
    std::optional<SendOutcome> TopUp(Transmitter& out, std::size_t ahead);
    // Whether something may go now that the transmitter does not have yet.
    bool Pending() const { return m_open || m_next < m_stop; }

  private:
    MessageFeed(content::PieceReader cursor, std::vector<std::string> header,
                std::uint64_t body_bytes)
        : m_cursor(std::move(cursor)), m_header(std::move(header)), m_body_bytes(body_bytes) {}
    // Begins the next chunk: its BDAT line and, the first, the header lines.
    void Open(Transmitter& out);

    content::PieceReader m_cursor;  // over the wire body, its texts kept alive by the body
    std::vector<std::string> m_header;
    std::uint64_t m_body_bytes;
    bool m_chunked = false;
    std::uint64_t m_step = 0;
    std::size_t m_total = 1;
    std::size_t m_next = 0;  // the chunk to begin next
    std::size_t m_stop = 0;  // the first chunk not yet let go
    bool m_open = false;     // a chunk begun whose bytes are not all handed over
    std::uint64_t m_left = 0;
    bool m_quit_behind = false;
};

}  // namespace tarvex::engine
