#include "content/piece_reader.h"

namespace tarvex::content {

Expected<Stretch, FileChanged> PieceReader::Take(std::uint64_t most) {
    for (;;) {
        if (!m_left.bytes.empty()) {
            Stretch taken{m_left.owner, m_left.bytes.substr(0, most)};
            m_left.bytes.remove_prefix(taken.bytes.size());
            if (m_left.bytes.empty()) m_left.owner.reset();
            return taken;
        }
        if (m_piece >= m_pieces->size()) return Stretch{};
        const Piece& piece = (*m_pieces)[m_piece];
        if (piece.file_part == 0) {
            if (!m_text_taken && !piece.text.empty()) {
                m_text_taken = true;
                m_left = Stretch{m_owner, piece.text};
                continue;
            }
        } else {
            if (!m_reader && m_early && piece.file_part == m_early_part) {
                m_reader = std::move(m_early);
            } else if (!m_reader) {
                m_reader = std::make_unique<PartReader>((*m_parts)[piece.file_part]);
            }
            Expected<Stretch, FileChanged> next = m_reader->Next();
            if (!next) return next;
            if (!next->bytes.empty()) {
                m_left = std::move(*next);
                continue;
            }
            m_reader.reset();
        }
        ++m_piece;
        m_text_taken = false;
    }
}

}  // namespace tarvex::content
