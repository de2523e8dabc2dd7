#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/failures.h"

namespace tarvex::engine {

// One complete server reply: the code of its first line and all its lines as received, line
// ends included, still in wire bytes.
struct Reply {
    int code = 0;
    std::string text;
};

// Collects received bytes and hands out complete replies: "NNN-" lines up to the last line
// "NNN " or "NNN" (RFC 5321 4.2.1). A line end is CR LF or a lone LF. Bytes that break those
// rules are a fault, and nothing more comes out until Clear.
class ReplyAssembler {
  public:
    // How much an unfinished reply may grow before the server counts as misbehaving.
    static constexpr std::size_t kLimit = outcome::kReplyLimit;

    void Feed(std::string_view bytes);
    // The oldest complete reply, or nothing while none is complete or after a fault.
    std::optional<Reply> Take();
    // Whether bytes wait that are no complete reply yet.
    bool HasPending() const { return !m_pending.empty(); }
    const std::optional<ReplyFault>& Fault() const { return m_fault; }
    // The line that caused a NoCode or MixedCodes fault, without its line end.
    const std::string& FaultyLine() const { return m_faulty_line; }
    void Clear();

  private:
    void SetFault(ReplyFault fault, std::string_view line);

    std::string m_pending;
    std::size_t m_scanned = 0;     // bytes of m_pending searched for a line end
    std::size_t m_line_start = 0;  // where the line being received begins
    int m_reply_code = -1;         // the code of the reply being received
    std::optional<ReplyFault> m_fault;
    std::string m_faulty_line;
};

}  // namespace tarvex::engine
