#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "content/file_part.h"
#include "content/message_layout.h"
#include "platform/expected.h"

namespace tarvex::content {

// The bytes of a run of pieces from the first on, in order: each text where it lives, each
// file part as its reader hands it over, a stretch at a time. The wire and the test file both
// read a message so, the whole of it never in memory for a streamed part.
class PieceReader {
  public:
    // pieces and parts outlive the reader; owner keeps the texts alive for the stretches
    // handed on. early, where given, is a reader of the file part numbered early_part already
    // begun, for this one to go on with when it comes to that part.
    PieceReader(const std::vector<Piece>& pieces, const std::vector<FilePart>& parts,
                std::shared_ptr<const void> owner, std::unique_ptr<PartReader> early = {},
                std::size_t early_part = 0)
        : m_pieces(&pieces),
          m_parts(&parts),
          m_owner(std::move(owner)),
          m_early(std::move(early)),
          m_early_part(early_part) {}

    // The next bytes, at most `most` of them, from one piece; none at the end. A streamed
    // part whose file changed fails it.
    Expected<Stretch, FileChanged> Take(
        std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

  private:
    const std::vector<Piece>* m_pieces;
    const std::vector<FilePart>* m_parts;
    std::shared_ptr<const void> m_owner;
    std::size_t m_piece = 0;
    std::unique_ptr<PartReader> m_reader;  // of the file part m_piece names
    std::unique_ptr<PartReader> m_early;
    std::size_t m_early_part;
    Stretch m_left;             // what is still to go of the last stretch
    bool m_text_taken = false;  // of the text piece m_piece names
};

}  // namespace tarvex::content
