#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/cli_commands.h"

namespace tarvex::host {

struct QueueRunOptions {
    std::optional<std::string> account;  // only the entries queued for this account
    bool due = false;                    // only the entries whose next try has come
};

// `tarvex queue list`: every entry, one a line, or all as one JSON array.
int RunQueueList(bool json, CommandIo& io);
// `tarvex queue run`: tries each entry no other run holds; 0 unless the queue itself failed.
int RunQueueRun(const QueueRunOptions& options, platform::Platform& platform, CommandIo& io);
// `tarvex queue remove ID...`: 0 when every entry named was removed.
int RunQueueRemove(const std::vector<std::string>& ids, CommandIo& io);

// `tarvex queue ...`; argv[0] is "queue".
int QueueMain(int argc, char** argv);

}  // namespace tarvex::host
