#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/cli_options.h"

namespace tarvex::host {

// What `sendmail` (or `tarvex sendmail`) is asked to do.
enum class SendmailMode {
    Deliver,    // -bm, the default: read a message and send it
    ListQueue,  // -bp
    RunQueue,   // -q
};

struct SendmailOptions {
    SendmailMode mode = SendmailMode::Deliver;
    bool from_headers = false;             // -t: recipients from To, Cc and Bcc
    bool dots_end_input = true;            // without -i / -oi a line of a lone "." ends the message
    bool verbose = false;                  // -v
    bool queue = false;                    // --queue
    std::optional<std::string> sender;     // -f / -r: the envelope sender
    std::optional<std::string> full_name;  // -F
    std::optional<std::string> config;     // -C
    std::optional<std::string> account;    // --account
    std::vector<std::string> recipients;   // the arguments
    // Delivery status notifications, asked for where the server offers them: -N, -R, -V.
    std::optional<std::string> notify;          // never, or a comma list of success, failure, delay
    std::optional<std::string> return_content;  // full or headers
    std::optional<std::string> envelope_id;
    // Notes for standard error about options taken and not acted on.
    std::vector<std::string> notes;
};

// The arguments after the program's name, as sendmail reads them: one-letter options that may
// stand together (-ti), values attached (-FCronDaemon) or separate (-F CronDaemon), and the
// options mail programs pass that change nothing for a client of a relay accepted and
// ignored. An unknown option gives 64 with the option named on err; --help gives 0.
Parsed<SendmailOptions> ParseSendmailOptions(const std::vector<std::string>& args,
                                             std::ostream& out, std::ostream& err);

}  // namespace tarvex::host
