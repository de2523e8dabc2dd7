#include "message_file/message_file.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "content/header_text.h"
#include "content/header_values.h"
#include "content/message_constants.h"
#include "content/message_layout.h"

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
// fixed From and To lines, whatever the mode and the parts, as pieces
// that together are the file: texts of their own, the prepared parts where they live, and the
// extra CR LF of the write.
class TestMessagePieces {
  public:
    TestMessagePieces(const TestFileInput& input, platform::Platform& platform,
                      const content::MessageOptions& options) {
        const content::PreparedMessage& prepared = input.prepared;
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
            prepared.attachments > 0 ? content::Layout::MixedRelated : content::Layout::Related;
        std::vector<content::Piece> pieces =
            content::MessagePieces(values, layout, prepared, content::Destination::File, options);
        m_texts.reserve(pieces.size());
        for (const content::Piece& piece : pieces) {
            if (piece.file_part == 0) {
                m_texts.push_back(content::ToCharset(piece.text, options.charset));
            }
        }
        // The parts are wire bytes already: no second conversion, and no copy.
        std::size_t text = 0;
        for (const content::Piece& piece : pieces) {
            m_views.push_back(piece.file_part > 0 ? prepared.file_parts[piece.file_part].Bytes()
                                                  : m_texts[text++]);
        }
        m_views.push_back(kCrLf);
    }
    std::span<const std::string_view> Views() const { return m_views; }

  private:
    std::vector<std::string> m_texts;
    std::vector<std::string_view> m_views;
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
    return Outcome(platform.files.WriteNew(path, pieces.Views()));
}

std::optional<WriteError> WriteEnvelopeFile(const std::string& folder, std::string_view lines,
                                            platform::Platform& platform) {
    if (folder.empty()) return WriteError{WriteFailure::NoFolder, {}};
    std::string path = folder + std::string(kEnvelopeName);
    return Outcome(platform.files.WriteNew(path, lines));
}

}  // namespace tarvex::message_file
