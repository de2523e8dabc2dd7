#pragma once

#include <string>
#include <string_view>

#include "content/prepared_message.h"
#include "platform/platform.h"

namespace tarvex::content {

// The body, rewritten for inline images in HTML mode, and one MIME part per usable file of
// the "*"-separated list: inline images in HTML mode, attachments in plain-text mode.
PreparedMessage PrepareEmail1(std::string body, std::string_view file_list, bool IsPlainText,
                              platform::Platform& platform);

}  // namespace tarvex::content
