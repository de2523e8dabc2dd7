#include "testout/test_message.h"

#include <optional>

#include "content/codepage.h"
#include "content/header_values.h"
#include "content/line_ends.h"
#include "content/message_constants.h"

namespace tarvex::testout {
namespace {

using content::kCrLf;
using content::kInnerBoundary;
using content::kOuterBoundary;
using content::kQuoteMark;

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

void WriteTextFile(platform::FileSystem& files, const std::string& path, std::string text,
                   Failures& failures) {
    DeleteFileIfPresent(files, path, failures);
    text.append(kCrLf);
    failures.Note(files.WriteNew(path, text));
}

std::string HeaderAndAlternative(const TestMessageInput& input, platform::Platform& platform) {
    const std::string quote(kQuoteMark);
    const std::string crlf(kCrLf);
    std::string date = content::DateHeader(platform.clock);
    std::string id = content::NewUniqueId(platform.guids);
    std::string text;
    text += "From: Test" + crlf;
    text += "To: Test" + crlf;
    text += "Subject: " + input.SubjectLine + crlf;
    text += date + crlf;
    text += "Message-ID: <" + id + "@" + input.ServerName + ">" + crlf;
    text += "MIME-Version: 1.0" + crlf;
    text += "Content-Type: multipart/related;" + crlf;
    text += "\tboundary=" + quote + std::string(kOuterBoundary) + quote + ";" + crlf;
    text += "\ttype=" + quote + "multipart/alternative" + quote + crlf;
    text += content::kMailerLine;
    text += crlf;
    text += "--" + std::string(kOuterBoundary) + crlf;
    text += "Content-Type: multipart/alternative;" + crlf;
    text += "\tboundary=" + quote + std::string(kInnerBoundary) + quote + crlf;
    text += crlf;
    text += "--" + std::string(kInnerBoundary) + crlf;
    text += "Content-Type: text/plain;" + crlf;
    text += "\t" + std::string(content::kCharsetLine);
    text += content::kQuotedPrintableLine;
    text += crlf;
    text += content::HtmlNotice();
    text += "--" + std::string(kInnerBoundary) + crlf;
    text += "Content-Type: text/html;" + crlf;
    text += "\t" + std::string(content::kCharsetLine);
    text += content::kQuotedPrintableLine;
    text += crlf;
    return text;
}

// The related layout with fixed From and To lines, the body's line ends made CR LF, no
// end-of-data line and no dot-stuffing; without the extra CR LF of the write.
std::string TestMessageBytes(const TestMessageInput& input, platform::Platform& platform) {
    const content::PreparedMessage& prepared = input.Prepared;
    std::string head = content::ToCodePage(HeaderAndAlternative(input, platform));
    std::string body = content::ToCodePage(content::NormalizeLineEnds(prepared.MessageBody));
    std::string inner_end = "\r\n\r\n--" + std::string(kInnerBoundary) + "--\r\n\r\n";
    std::string outer_end = "--" + std::string(kOuterBoundary) + "--\r\n";

    std::size_t size = head.size() + body.size() + inner_end.size() + outer_end.size();
    for (std::size_t i = 1; i < prepared.FileParts.size(); ++i)
        size += prepared.FileParts[i].size();
    std::string bytes;
    // Room for the write's own CR LF too, so the parts are copied exactly once.
    bytes.reserve(size + kCrLf.size());
    bytes.append(head).append(body).append(inner_end);
    // The parts are wire bytes already: no second conversion.
    for (std::size_t i = 1; i < prepared.FileParts.size(); ++i) bytes.append(prepared.FileParts[i]);
    bytes.append(outer_end);
    return bytes;
}

}  // namespace

int SendTest1(const TestMessageInput& input, std::string& error_text,
              platform::Platform& platform) {
    if (input.TestFolder.empty()) return 1;
    Failures failures;
    WriteTextFile(platform.files, input.TestFolder + std::string(kFileName),
                  TestMessageBytes(input, platform), failures);
    if (!failures.Last()) return 0;
    error_text = failures.Last()->description;
    return kFileFailureBase + failures.Last()->number;
}

}  // namespace tarvex::testout
