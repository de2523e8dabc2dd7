#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/cli_commands.h"
#include "host/cli_options.h"

namespace tarvex::host {

// A send that failed for now, to be kept for a later try.
struct QueueRequest {
    const SendOptions& given;  // as the command line gave them, before the account's values
    std::string account;       // the account's name as given; empty: the default one
    std::string sender;
    std::vector<std::string> recipients;
    std::string last_outcome;
    std::optional<std::string> lifetime;  // the account's queue-lifetime
    std::string command;                  // the name its lines are written under
};

// The entry's ID, or the status to exit with when the message could not be kept (73, the
// reason already written).
struct QueueKept {
    std::optional<std::string> id;
    int status = 0;
};

QueueKept KeepInQueue(const QueueRequest& request, std::string_view message, CommandIo& io);

// "on" or "off" (also true/false, yes/no, 1/0), in any letter case.
std::optional<bool> QueueWord(std::string_view word);

// The options of a queued send's command line that its later tries take again, by name.
std::vector<std::pair<std::string, std::string>> QueuedOptions(const SendOptions& given);
// Puts them back into the options of a try.
void RestoreQueuedOptions(const std::map<std::string, std::string>& kept, SendOptions& options);

}  // namespace tarvex::host
