#pragma once

#include <string_view>

namespace tarvex::host {

// What a command exits with once its standard output is written out and closed. Output that
// could not be written (a full disk, a pipe whose reader went away) is said on standard error
// and makes a command that succeeded exit 74: a script must not take a cut-off result for a
// whole one. A command that failed keeps its own status.
int CloseStandardOutput(int status, std::string_view command);

}  // namespace tarvex::host
