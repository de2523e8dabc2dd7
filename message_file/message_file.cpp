#include "message_file/message_file.h"

#include <optional>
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

void ReplaceFile(platform::FileSystem& files, const std::string& path, std::string_view bytes,
                 Failures& failures) {
    DeleteFileIfPresent(files, path, failures);
    failures.Note(files.WriteNew(path, bytes));
}

void WriteTextFile(platform::FileSystem& files, const std::string& path, std::string text,
                   Failures& failures) {
    text.append(kCrLf);
    ReplaceFile(files, path, text, failures);
}

std::optional<WriteError> Outcome(const Failures& failures) {
    if (!failures.Last()) return std::nullopt;
    return WriteError{WriteFailure::FileFailed, *failures.Last()};
}

// The related layout with fixed From and To lines, whatever the mode and the parts, without
// the extra CR LF of the write.
std::string TestMessageBytes(const TestFileInput& input, platform::Platform& platform,
                             const content::MessageOptions& options) {
    const content::PreparedMessage& prepared = input.prepared;
    content::HeaderValues values{
        "Test",
        "Test",
        content::SubjectValue(input.subject, options),
        content::DateHeader(platform.clock, input.stamps.date),
        content::UniqueId(platform.guids, input.stamps.id_seed, content::kMessageIdPosition),
        input.server};
    std::vector<content::Piece> pieces = content::MessagePieces(
        values, content::Layout::Related, prepared, content::Destination::File, options);

    std::vector<std::string> texts;
    std::size_t size = 0;
    for (const content::Piece& piece : pieces) {
        texts.push_back(piece.file_part > 0 ? std::string()
                                            : content::ToCharset(piece.text, options.charset));
        size +=
            piece.file_part > 0 ? prepared.FileParts[piece.file_part].size() : texts.back().size();
    }
    std::string bytes;
    // Room for the write's own CR LF too, so the parts are copied exactly once.
    bytes.reserve(size + kCrLf.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The parts are wire bytes already: no second conversion.
        if (pieces[i].file_part > 0) {
            bytes.append(prepared.FileParts[pieces[i].file_part]);
        } else {
            bytes.append(texts[i]);
        }
    }
    return bytes;
}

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
    Failures failures;
    WriteTextFile(platform.files, input.folder + std::string(kFileName),
                  TestMessageBytes(input, platform, options), failures);
    return Outcome(failures);
}

std::optional<WriteError> WriteEnvelopeFile(const std::string& folder, std::string_view lines,
                                            platform::Platform& platform) {
    if (folder.empty()) return WriteError{WriteFailure::NoFolder, {}};
    Failures failures;
    ReplaceFile(platform.files, folder + std::string(kEnvelopeName), lines, failures);
    return Outcome(failures);
}

}  // namespace tarvex::message_file
