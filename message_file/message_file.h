#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/header_values.h"
#include "content/message_options.h"
#include "content/prepared_message.h"
#include "platform/platform.h"

namespace tarvex::message_file {

// What the test message file is made of.
struct TestFileInput {
    bool html;                  // false in plain-text mode, which has no test file
    const std::string& folder;  // "" or an existing folder ending in "/"
    const std::string& subject;
    const std::string& server;
    const content::PreparedMessage& prepared;
    const content::MessageStamps& stamps;  // a fixed Date line and identifier seed, if any
    // The values of the Cc and Reply-To lines and the user's own lines, each left out while
    // empty; never a Bcc.
    std::string cc = {};
    std::string reply_to = {};
    std::vector<std::string> user_lines = {};
};

// Why no test file was written.
enum class WriteFailure {
    NoFolder,    // no test folder is set
    NotHtml,     // the test file is HTML only, and the mode is plain text
    FileFailed,  // a file operation failed; the platform's error tells which and why
};

// A failure's number as SendTest reports it, and its text. A file failure adds the errno of the
// step that failed to its number, so it never reads as the codes below it, and takes the
// platform's description as its text.
struct FailureEntry {
    WriteFailure failure;
    int number;
    std::string_view text;
};

inline constexpr int kFileFailureBase = 1000;

inline constexpr FailureEntry kFailures[] = {
    {WriteFailure::NoFolder, 1, "Invalid folder path."},
    {WriteFailure::NotHtml, 2,
     "Test email is only for HTML. The PlainText property must be set to False."},
    {WriteFailure::FileFailed, kFileFailureBase, ""},
};

const FailureEntry& EntryOf(WriteFailure failure);

struct WriteError {
    WriteFailure failure;
    platform::FileError file;  // set for FileFailed only

    // The number and the text SendTest reports.
    int Number() const;
    std::string Text() const;
};

// Writes folder + "TestEmail.eml"; nothing when it was written.
// The options are those the message was prepared with; the file is written in the charset
// they name.
std::optional<WriteError> WriteTestFile(const TestFileInput& input, platform::Platform& platform,
                                        const content::MessageOptions& options = {});

// Writes folder + "TestEmail.envelope": the envelope lines exactly as given, under the same
// rules as the test file (what stands in its place, a symbolic link too, is replaced).
std::optional<WriteError> WriteEnvelopeFile(const std::string& folder, std::string_view lines,
                                            platform::Platform& platform);

}  // namespace tarvex::message_file
