#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/cli_commands.h"
#include "host/cli_options.h"
#include "platform/platform.h"

namespace tarvex::host {

// A line's message as send options over the base ones, or why the line is none.
struct BatchLine {
    std::optional<SendOptions> options;
    std::string error;
};
BatchLine ReadBatchLine(const std::string& line, const SendOptions& base);

// What the journal knows a line by: its number and a hash of its text, so that a line that
// changed since it was confirmed is sent again.
std::uint64_t LineHash(std::string_view line);

int RunBatch(const BatchOptions& options, platform::Platform& platform, CommandIo& io);

}  // namespace tarvex::host
