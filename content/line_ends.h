#pragma once

#include <string>
#include <string_view>

namespace tarvex::content {

// Every bare CR and every bare LF becomes CR LF; CR LF pairs stay as they are.
std::string NormalizeLineEnds(std::string_view text);

}  // namespace tarvex::content
