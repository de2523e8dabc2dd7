#include "testout/test_message.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "content/codepage.h"
#include "content/header_values.h"
#include "content/message_constants.h"
#include "content/message_layout.h"

namespace tarvex::testout {
namespace {

using content::kCrLf;

constexpr std::string_view kFileName = "TestEmail.eml";

// The last failed step of a file replacement; the later steps still run.
class Failures {
  public:
    void Note(std::optional<platform::FileError> failure) {
        if (failure) m_last = std::move(failure);
    }
    const std::optional<platform::FileError>& Last() const { return m_last; }

  private:
    std::optional<platform::FileError> m_last;
};

void DeleteFileIfPresent(platform::FileSystem& files, const std::string& path, Failures& failures) {
    if (!files.Attributes(path)) return;
    failures.Note(files.SetNormal(path));
    // A failed delete shows up as a failed creation, if it matters at all.
    files.Delete(path);
}

// The related layout with fixed From and To lines, whatever the mode and the parts, as pieces
// that together are the file: texts of their own, the prepared parts where they live, and the
// extra CR LF of the write.
class TestMessagePieces {
  public:
    TestMessagePieces(const TestMessageInput& input, platform::Platform& platform) {
        const content::PreparedMessage& prepared = input.Prepared;
        content::HeaderValues values{"Test",
                                     "Test",
                                     input.SubjectLine,
                                     content::DateHeader(platform.clock),
                                     content::NewUniqueId(platform.guids),
                                     input.ServerName};
        std::vector<content::Piece> pieces = content::MessagePieces(
            values, content::Layout::Related, prepared, content::Destination::File);
        m_texts.reserve(pieces.size());
        for (const content::Piece& piece : pieces) {
            if (piece.file_part == 0) m_texts.push_back(content::ToCodePage(piece.text));
        }
        // The parts are wire bytes already: no second conversion, and no copy.
        std::size_t text = 0;
        for (const content::Piece& piece : pieces) {
            m_views.push_back(piece.file_part > 0 ? prepared.FileParts[piece.file_part]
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

int SendTest1(const TestMessageInput& input, std::string& error_text,
              platform::Platform& platform) {
    if (input.TestFolder.empty()) return 1;
    Failures failures;
    std::string path = input.TestFolder + std::string(kFileName);
    TestMessagePieces pieces(input, platform);
    DeleteFileIfPresent(platform.files, path, failures);
    failures.Note(platform.files.WriteNew(path, pieces.Views()));
    if (!failures.Last()) return 0;
    error_text = failures.Last()->description;
    return kFileFailureBase + failures.Last()->number;
}

}  // namespace tarvex::testout
