#include "message_file/message_file.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "content/header_text.h"
#include "content/header_values.h"
#include "content/message_constants.h"
#include "content/message_layout.h"
#include "content/piece_reader.h"

namespace tarvex::message_file {
namespace {

using content::kCrLf;

constexpr std::string_view kFileName = "TestEmail.eml";
constexpr std::string_view kEnvelopeName = "TestEmail.envelope";

std::optional<WriteError> Outcome(std::optional<platform::FileError> failure) {
    if (!failure) return std::nullopt;
    return WriteError{WriteFailure::FileFailed, std::move(*failure)};
}

// The related layout (inside a mixed one when there are attachments beside the images) with
// fixed From and To lines, whatever the mode and the parts, as pieces that together are the
// file: texts of their own, the prepared parts as their readers hand them over (a kept part
// where it lives, a streamed one a stretch at a time, so that the file is written while it is
// encoded), and the extra CR LF of the write.
class TestMessagePieces {
  public:
    TestMessagePieces(const TestFileInput& input, platform::Platform& platform,
                      const content::MessageOptions& options)
        : m_prepared(input.prepared) {
        content::HeaderValues values{
            "Test",
            "Test",
            content::SubjectValue(input.subject, options),
            content::DateHeader(platform.clock, input.stamps.date),
            content::UniqueId(platform.guids, platform.hmac, input.stamps.id_seed,
                              content::kMessageIdPosition),
            input.server,
            input.cc,
            input.reply_to,
            input.user_lines};
        // Attachments beside the images go in the mixed part around the related one.
        const content::Layout layout =
            m_prepared.attachments > 0 ? content::Layout::MixedRelated : content::Layout::Related;
        m_pieces =
            content::MessagePieces(values, layout, m_prepared, content::Destination::File, options);
        for (content::Piece& piece : m_pieces) {
            if (piece.file_part == 0) {
                piece.text = content::ToCharset(piece.text, options.charset);
                m_total += piece.text.size();
            } else {
                m_total += m_prepared.file_parts[piece.file_part].size();
            }
        }
        m_pieces.push_back(content::Piece{std::string(kCrLf)});
        m_total += kCrLf.size();
    }

    // The reader points into the pieces: they stay where they are.
    TestMessagePieces(const TestMessagePieces&) = delete;
    TestMessagePieces& operator=(const TestMessagePieces&) = delete;

    std::uint64_t Total() const { return m_total; }

    // The next piece's bytes, valid until the next call; none at the end.
    Expected<std::string_view, platform::FileError> Next() {
        Expected<content::Stretch, content::FileChanged> stretch = m_reader.Take();
        if (!stretch) {
            return Unexpected(platform::FileError{
                EIO, "The file \"" + stretch.error().path +
                         "\" changed its size while it was read; the test file was not written."});
        }
        m_stretch = std::move(*stretch);
        return m_stretch.bytes;
    }

  private:
    const content::PreparedMessage& m_prepared;
    std::vector<content::Piece> m_pieces;
    std::uint64_t m_total = 0;
    // Over m_pieces, whose texts live as long as this: the stretches need no owner of them.
    content::PieceReader m_reader{m_pieces, m_prepared.file_parts, nullptr};
    content::Stretch m_stretch;  // kept alive until the next piece is asked for
};

}  // namespace

const FailureEntry& EntryOf(WriteFailure failure) {
    for (const FailureEntry& entry : kFailures) {
        if (entry.failure == failure) return entry;
    }
    return kFailures[0];
}

int WriteError::Number() const {
    int number = EntryOf(failure).number;
    return failure == WriteFailure::FileFailed ? number + file.number : number;
}

std::string WriteError::Text() const {
    if (failure == WriteFailure::FileFailed) return file.description;
    return std::string(EntryOf(failure).text);
}

std::optional<WriteError> WriteTestFile(const TestFileInput& input, platform::Platform& platform,
                                        const content::MessageOptions& options) {
    if (!input.html) return WriteError{WriteFailure::NotHtml, {}};
    if (input.folder.empty()) return WriteError{WriteFailure::NoFolder, {}};
    std::string path = input.folder + std::string(kFileName);
    TestMessagePieces pieces(input, platform, options);
    // Written in place of the old file, never after deleting it: a write that fails leaves the
    // old one whole.
    return Outcome(
        platform.files.WriteNewFrom(path, pieces.Total(), [&pieces] { return pieces.Next(); }));
}

std::optional<WriteError> WriteEnvelopeFile(const std::string& folder, std::string_view lines,
                                            platform::Platform& platform) {
    if (folder.empty()) return WriteError{WriteFailure::NoFolder, {}};
    std::string path = folder + std::string(kEnvelopeName);
    return Outcome(platform.files.WriteNew(path, lines));
}

}  // namespace tarvex::message_file
