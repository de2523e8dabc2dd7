/*
 * Turns the arguments of a sendmail call into a SendmailOptions, or into an exit status when help
 * was asked for or an argument was refused. One pass from left to right tries the whole-word
 * options first, then -b and -q, then reads what is left as a group of one-letter options. An
 * option given again overwrites what the earlier one set. Contradictions and absent recipients are
 * not looked for here, and values are stored as text without a check.
 */
#include "host/sendmail_options.h"

#include <ostream>
#include <string_view>

#include "host/exit_status.h"
#include "host/shown_text.h"

namespace tarvex::host {
namespace {

constexpr const char* kSendmailHelp =
    "Usage: sendmail [options] [recipient...]\n"
    "       tarvex sendmail [options] [recipient...]\n"
    "\n"
    "Reads a whole message (header lines, a blank line, the body) from standard input and\n"
    "sends it as it stands through the account's server, as `tarvex send` does; From, Date\n"
    "and Message-ID lines are added when the message has none, and Bcc lines are removed.\n"
    "\n"
    "  -t               take the recipients from the To, Cc and Bcc lines too\n"
    "  -f ADDR, -r ADDR the envelope sender (default: the account's from)\n"
    "  -F NAME          the sender's name for an added From line\n"
    "  -i, -oi          a line of a lone \".\" does not end the message\n"
    "  -N DSN           delivery status notifications: never, or success,failure,delay\n"
    "  -R full|hdrs     what a notification of failure returns of the message\n"
    "  -V ENVID         the envelope identifier notifications carry\n"
    "  -v               write the SMTP traffic to standard error\n"
    "  -bm              read and send a message (the default)\n"
    "  -bp              list the queue (tarvex queue list)\n"
    "  -q               run the queue (tarvex queue run)\n"
    "  -C FILE          the account file (as send's --config)\n"
    "  --account NAME   the account (default: the account named default)\n"
    "  --queue          keep a message that cannot be sent for now in the queue, exit 0\n"
    "Accepted and ignored, as mail programs pass them: every -o option (-oem, -odi, ...),\n"
    "-B TYPE, -G, -U, -L TAG, -h N. Notifications are asked for where the server offers them.\n"
    "Values may be attached (-FCronDaemon) or separate (-F CronDaemon).\n"
    "\n";

// The letters that take a value, and those that stand alone.
constexpr std::string_view kWithValue = "fFrNCBLhRVo";
// G and U have no effect: they are listed so that they are accepted. A new flag needs a line of
// its own in the letter loop too, or it is silently ignored.
constexpr std::string_view kFlags = "tivGU";

}  // namespace

Parsed<SendmailOptions> ParseSendmailOptions(const std::vector<std::string>& args,
                                             std::ostream& out, std::ostream& err) {
    SendmailOptions options;
    // Returns the usage status so that a caller can write "return refuse(...)". The text goes
    // through Escaped because it can repeat an argument, control characters included.
    auto refuse = [&err](const std::string& why) {
        err << "sendmail: " << Escaped(why) << "\n";
        err << "sendmail: --help lists the options\n";
        return kExitUsage;
    };
    bool options_end = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as recipients. Options may follow recipients
        // ("root -t" still reads -t) until "--" ends them.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            options.recipients.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "--help") {
            out << kSendmailHelp << kExitStatusHelp;
            return kExitSuccess;
        }
        if (arg == "--queue") {
            options.queue = true;
            continue;
        }
        if (arg == "--account" || arg.starts_with("--account=")) {
            // "--account" has 9 characters, so a longer argument has its "=" at index 9 and its
            // value from index 10: "--account=work" gives "work".
            if (arg.size() > 9) {
                options.account = arg.substr(10);
            } else if (i + 1 < args.size()) {
                options.account = args[++i];
            } else {
                return refuse("--account needs a NAME");
            }
            continue;
        }
        // Must come before the one-letter code, which would take the second dash for a letter.
        if (arg.starts_with("--")) return refuse("unknown option " + arg);
        // Read only directly after the dash: in "-tbm" the b reaches the letter loop and is
        // refused as unknown.
        if (arg[1] == 'b') {
            std::string_view mode = std::string_view(arg).substr(2);
            if (mode.empty() && i + 1 < args.size()) mode = args[++i];
            if (mode == "m") {
                options.mode = SendmailMode::Deliver;
            } else if (mode == "p") {
                options.mode = SendmailMode::ListQueue;
            } else {
                return refuse("unknown option -b" + std::string(mode) + " (-bm and -bp are known)");
            }
            continue;
        }
        if (arg[1] == 'q') {
            // sendmail's -q takes an interval for a daemon (-q15m); one run is what a client
            // can do, and the systemd timer repeats it.
            options.mode = SendmailMode::RunQueue;
            continue;
        }
        // One-letter options, several together, the last of them perhaps with a value.
        for (std::size_t at = 1; at < arg.size(); ++at) {
            char letter = arg[at];
            if (kFlags.find(letter) != std::string_view::npos) {
                if (letter == 't') options.from_headers = true;
                if (letter == 'i') options.dots_end_input = false;
                if (letter == 'v') options.verbose = true;
                continue;
            }
            if (kWithValue.find(letter) == std::string_view::npos) {
                // "-x" is named alone; "-tx" gives "unknown option -x in -tx".
                return refuse(std::string("unknown option -") + letter +
                              (arg.size() > 2 ? " in " + arg : std::string()));
            }
            // The rest of the argument is the value: "-tiFCron" sets t and i, then F takes "Cron".
            // With nothing left, the next argument is taken whatever it looks like.
            std::string value = arg.substr(at + 1);
            if (value.empty()) {
                if (i + 1 >= args.size()) {
                    return refuse(std::string("-") + letter + " needs a value");
                }
                value = args[++i];
            }
            switch (letter) {
                case 'f':
                case 'r':
                    options.sender = value;
                    break;
                case 'F':
                    options.full_name = value;
                    break;
                case 'C':
                    options.config = value;
                    break;
                case 'o':
                    // -oi is -i; every other -o option sets something of a local MTA's.
                    if (value == "i") options.dots_end_input = false;
                    break;
                case 'N':
                    options.notify = value;
                    break;
                // Words other than hdrs are stored unchanged.
                case 'R':
                    // sendmail's word for the headers alone is hdrs.
                    options.return_content = value == "hdrs" ? std::string("headers") : value;
                    break;
                case 'V':
                    options.envelope_id = value;
                    break;
                default:
                    // The value has been consumed all the same; otherwise the 3 of "-h 3" would
                    // become a recipient.
                    break;  // -B, -L, -h: nothing for a client of a relay
            }
            // The value used up the argument. Going on would read the "tv" of "-Ftv" as flags.
            break;
        }
    }
    return options;
}

}  // namespace tarvex::host
