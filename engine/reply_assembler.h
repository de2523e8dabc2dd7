#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::engine {

// One complete server reply: the code of its first line and all its lines as received, line
// ends included, still in wire bytes.
struct Reply {
    int code = 0;
    std::string text;
};

// Collects received bytes and hands out complete replies: "NNN-" lines up to the last line
// "NNN " or "NNN" (RFC 5321 4.2.1). A line end is CR LF or a lone LF. A line that does not
// begin a reply with three digits, outside a reply, is no reply and is dropped.
class ReplyAssembler {
  public:
    // How much an unfinished reply may grow before the server counts as misbehaving.
    static constexpr std::size_t kLimit = 64 * 1024;

    void Feed(std::string_view bytes);
    // The oldest complete reply, or nothing while none is complete.
    std::optional<Reply> Take();
    // An unfinished reply has grown past kLimit; nothing more comes out until Clear.
    bool Overflowed() const { return m_overflowed; }
    void Clear();

  private:
    std::string m_pending;
    std::size_t m_scanned = 0;     // bytes of m_pending searched for a line end
    std::size_t m_line_start = 0;  // where the line being received begins
    bool m_in_reply = false;
    bool m_overflowed = false;
};

}  // namespace tarvex::engine
