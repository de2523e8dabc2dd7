#pragma once

#include <string>

#include "content/message_options.h"
#include "content/prepared_message.h"
#include "platform/platform.h"

namespace tarvex::testout {

// What the test message file is made of.
struct TestMessageInput {
    const std::string& TestFolder;  // "" or an existing folder ending in "/"
    const std::string& SubjectLine;
    const std::string& ServerName;
    const content::PreparedMessage& Prepared;
};

// Failure numbers are this plus the errno of the step that failed, so they never read as the
// codes 0, 1 and 2 that have meanings of their own.
inline constexpr int kFileFailureBase = 1000;

// Writes TestFolder + "TestEmail.eml". 0 when written, 1 when no folder is set; any other
// value is the number of the failure, whose description goes to error_text. The options are
// those the message was prepared with; the file is written in the charset they name.
int SendTest1(const TestMessageInput& input, std::string& error_text, platform::Platform& platform,
              const content::MessageOptions& options = {});

}  // namespace tarvex::testout
