#pragma once

#include <iosfwd>

#include "host/cli_options.h"
#include "host/password_source.h"
#include "platform/platform.h"

namespace tarvex::host {

// Where a command meets its user.
struct CommandIo {
    std::ostream& out;
    std::ostream& err;
    // Standard error is a terminal: a progress line and a one-line outcome are shown there.
    bool terminal;
    PasswordPrompt& prompt;
    EnvironmentLookup environment;
};

// Each returns the exit status, one of host/exit_status.h.
int RunSend(const SendOptions& options, platform::Platform& platform, CommandIo& io);
int RunTest(const TestOptions& options, platform::Platform& platform, CommandIo& io);
int RunProbe(platform::Platform& platform, CommandIo& io);

}  // namespace tarvex::host
