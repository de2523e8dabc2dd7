/*
 * Carries out the list, run and remove actions on the queue of messages that wait to be sent
 * again. QueueMain reads the arguments and hands over to one function for each action, which first
 * gets the spool from FindSpool. A run peeks at an entry, locks it and lets TryEntry send it
 * through RunSend; the hooks object shared with that send brings back the replies and the outcome,
 * which decide whether the entry is removed, moved to failed or kept. Listing only peeks and takes
 * no lock, while run and remove change an entry only after locking it.
 */
#include "host/queue_commands.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <ostream>

#include <nlohmann/json.hpp>

#include "host/exit_status.h"
#include "host/queue_send.h"
#include "host/queue_store.h"
#include "host/send_hooks.h"
#include "host/shown_text.h"

namespace tarvex::host {
namespace {

// Printed on request and after each usage error, so a change to the options QueueMain accepts
// belongs here too.
constexpr const char* kQueueHelp =
    "Usage: tarvex queue list [--json]\n"
    "       tarvex queue run [--due] [--account NAME]\n"
    "       tarvex queue remove ID...\n"
    "\n"
    "The queue keeps the messages that `send --queue`, `sendmail --queue` or an account with\n"
    "queue = on could not send for now (a 4xx reply, no connection, a time-out, offline).\n"
    "  list     every entry: its ID, tries, next try, sender, recipients and last outcome\n"
    "  run      tries every entry no other run holds (--due: only those whose next try has\n"
    "           come; --account: only those queued for that account). An entry is removed\n"
    "           once the server has accepted the message; one that is refused for good, or\n"
    "           older than its queue-lifetime (default 5 days), moves to failed/\n"
    "  remove   removes the entries named\n"
    "The queue is $XDG_STATE_HOME/tarvex/queue, else ~/.local/state/tarvex/queue\n"
    "(/var/spool/tarvex for root when it exists).\n";

// Always UTC, whatever the local time zone: 0 gives 1970-01-01 00:00:00Z. Both forms of the list
// and the messages of a run use it.
std::string TimeText(std::int64_t seconds) {
    std::time_t when = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &utc);
    return text;
}

// The separator goes between items only, and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items, std::string_view between) {
    std::string joined;
    for (const std::string& item : items) {
        if (!joined.empty()) joined.append(between);
        joined.append(item);
    }
    return joined;
}

// The effective user decides whether the folder is looked up as for root. Without a folder the
// error is already printed under the command's name, so callers only return their status.
std::optional<Spool> FindSpool(CommandIo& io, const char* command) {
    std::optional<std::string> folder = QueueFolder(io.environment, ::geteuid() == 0);
    if (!folder) {
        io.err << command << ": no queue: neither XDG_STATE_HOME nor HOME is set\n";
        return std::nullopt;
    }
    return Spool(*folder);
}

// What became of one entry's try.
struct Tried {
    // Also true when some recipients are still waiting; both flags stay false when nothing was
    // sent and the entry is kept.
    bool delivered = false;
    bool failed = false;
};

// Sends one locked entry and settles what becomes of it. The checks at the end run in a fixed
// order: nobody left, sent in part, refused for good, too old, and otherwise kept for a later try.
Tried TryEntry(const Spool& spool, LockedEntry& entry, platform::Platform& platform,
               CommandIo& io) {
    const std::string command = "tarvex queue run: " + entry.Id();
    QueueEnvelope& envelope = entry.Envelope();
    SendOptions options;
    // An empty config or account in the envelope means none was recorded, so the option stays
    // unset.
    if (!envelope.config.empty()) options.config = envelope.config;
    if (!envelope.account.empty()) options.account = envelope.account;
    RestoreQueuedOptions(envelope.options, options);
    // Set after the stored options are restored, so the envelope's sender and remaining recipients
    // win over anything restored.
    options.from = envelope.sender;
    // All recipients travel as one element: a@x and b@x become a@x*b@x.
    options.to = {Joined(envelope.recipients, "*")};
    auto hooks = std::make_shared<SendHooks>();
    hooks->command = command;
    hooks->message = entry.Message();
    // Each recipient stands alone: one that is refused does not hold back the others.
    hooks->skip_rejected = true;
    hooks->from_queue = true;
    options.hooks = hooks;
    // The third field, which QueueMain sets from whether standard error is a terminal, is false
    // here whatever the caller has; the other fields are passed on. The result of RunSend is not
    // looked at, since the hooks carry more detail.
    CommandIo quiet{io.out, io.err, false, io.prompt, io.environment};
    RunSend(options, platform, quiet);

    // Accepted ones are done once the message went; refused for good, they are dropped.
    std::vector<std::string> left;
    for (const std::string& recipient : envelope.recipients) {
        auto reply = std::find_if(hooks->replies.begin(), hooks->replies.end(),
                                  [&](const auto& r) { return r.first == recipient; });
        // A recipient without a reply, as when no connection was made, gets 0 and so stays in the
        // entry.
        int code = reply == hooks->replies.end() ? 0 : reply->second;
        if (code >= 500) {
            io.err << command << ": " << Escaped(recipient) << " was refused for good (" << code
                   << "); it is dropped\n";
            continue;
        }
        // An accepted recipient is done only if the message itself went. After a sent message with
        // replies 250, 550 and 450, only the third is left; had the message not gone, the first
        // would stay as well.
        if (hooks->sent && code >= 200 && code < 300) continue;
        left.push_back(recipient);
    }
    std::int64_t now = std::time(nullptr);
    envelope.recipients = left;
    ++envelope.attempts;
    // The delay depends on the count that already includes this try, and runs from the end of the
    // send, not from its start.
    envelope.next_try = now + RetryDelaySeconds(envelope.attempts);
    // Without a new error the outcome of an earlier try is kept.
    if (!hooks->error.empty()) envelope.last_outcome = hooks->error;

    auto note = [&](const std::optional<SpoolError>& error) {
        // A spool error is only reported; the result returned still tells what the send did.
        if (error) io.err << command << ": " << Escaped(error->text) << "\n";
    };
    if (left.empty()) {
        // Nobody is left either because the accepted ones were served or because each one was
        // refused; only the first case counts as sent.
        if (hooks->sent) {
            note(spool.Remove(entry));
            io.err << command << ": sent\n";
            return {true, false};
        }
        note(spool.Fail(entry));
        io.err << command << ": every recipient was refused; moved to failed/\n";
        return {false, true};
    }
    // Comes before the checks for refusal and age, so an entry that just reached someone is kept
    // for the others even past its lifetime. Its recipients are now only those left, so the next
    // try does not send to the served ones again.
    if (hooks->sent) {
        envelope.last_outcome = "sent, except to " + Joined(left, ", ");
        note(spool.Update(entry));
        io.err << command << ": sent, and kept for " << Escaped(Joined(left, ", "))
               << ", who could not take it yet\n";
        return {true, false};
    }
    if (hooks->disposition == outcome::Disposition::Permanent) {
        note(spool.Fail(entry));
        io.err << command << ": refused for good; moved to failed/\n";
        return {false, true};
    }
    // Age counts from creation, not from the last try: with a lifetime of 432000 seconds, the
    // first unsent try that ends five days or more after creation is the last.
    if (now - envelope.created >= envelope.lifetime) {
        note(spool.Fail(entry));
        io.err << command << ": given up after " << envelope.attempts - 1 << " tries since "
               << TimeText(envelope.created) << "; moved to failed/ ("
               << Escaped(envelope.last_outcome) << ")\n";
        return {false, true};
    }
    note(spool.Update(entry));
    io.err << command << ": kept; next try after " << TimeText(envelope.next_try) << "\n";
    return {};
}

}  // namespace

int RunQueueList(bool json, CommandIo& io) {
    std::optional<Spool> spool = FindSpool(io, "tarvex queue list");
    if (!spool) return kExitConfig;
    nlohmann::json entries = nlohmann::json::array();
    for (const std::string& id : spool->Ids()) {
        std::optional<QueueEnvelope> envelope = spool->Peek(id);
        // An ID without an envelope to show is passed over in both forms of the list.
        if (!envelope) continue;
        if (json) {
            entries.push_back({{"id", id},
                               {"account", envelope->account},
                               {"sender", envelope->sender},
                               {"recipients", envelope->recipients},
                               {"attempts", envelope->attempts},
                               {"created", TimeText(envelope->created)},
                               {"next_try", TimeText(envelope->next_try)},
                               {"last_outcome", envelope->last_outcome}});
            continue;
        }
        io.out << id << "  tries " << envelope->attempts << "  next "
               << TimeText(envelope->next_try) << "  " << Escaped(envelope->sender) << " -> "
               << Escaped(Joined(envelope->recipients, ", ")) << "\n";
        if (!envelope->last_outcome.empty()) {
            io.out << "    " << Escaped(envelope->last_outcome) << "\n";
        }
    }
    if (json) {
        // One line holding one array, [] when there is nothing. Bytes that are not valid UTF-8 are
        // replaced, where the default handler would throw.
        io.out << entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (entries.empty() && spool->Ids().empty()) {
        // The array is never filled in the plain form, so the second look at the IDs decides:
        // entries that were passed over above still keep this line from being printed.
        io.out << "the queue is empty\n";
    }
    // Flushing here brings out a failed write, such as to a full disk or a closed pipe, while it
    // can still set the status.
    return io.out.flush() ? kExitSuccess : EX_IOERR;
}

int RunQueueRun(const QueueRunOptions& options, platform::Platform& platform, CommandIo& io) {
    std::optional<Spool> spool = FindSpool(io, "tarvex queue run");
    if (!spool) return kExitConfig;
    // Taken once for the whole run, so an entry that falls due while others are being sent waits
    // for the next run with --due.
    std::int64_t now = std::time(nullptr);
    for (const std::string& id : spool->Ids()) {
        std::optional<QueueEnvelope> peeked = spool->Peek(id);
        if (!peeked) continue;
        // Both filters work on the peeked envelope, so entries that do not match are never locked.
        if (options.account && peeked->account != *options.account) continue;
        if (options.due && peeked->next_try > now) continue;
        // Another run holds it, or took it meanwhile.
        std::optional<LockedEntry> entry = spool->Lock(id);
        if (!entry) continue;
        TryEntry(*spool, *entry, platform, io);
    }
    // Tells that the queue was gone through, not that each message went; that is in the messages
    // on the error stream.
    return kExitSuccess;
}

int RunQueueRemove(const std::vector<std::string>& ids, CommandIo& io) {
    std::optional<Spool> spool = FindSpool(io, "tarvex queue remove");
    if (!spool) return kExitConfig;
    int status = kExitSuccess;
    for (const std::string& id : ids) {
        std::optional<LockedEntry> entry = spool->Lock(id);
        if (!entry) {
            // Lock gives nothing both for a held entry and for a missing one; Peek, which needs no
            // lock, tells them apart.
            bool exists = spool->Peek(id).has_value();
            io.err << "tarvex queue remove: " << Escaped(id)
                   << (exists ? ": a run is trying it now\n" : ": no such entry\n");
            // The remaining IDs are still handled. The last problem sets the status and a later
            // success does not reset it: a missing ID followed by a held one ends in
            // kExitTemporary.
            status = exists ? kExitTemporary : kExitNoInput;
            continue;
        }
        if (std::optional<SpoolError> error = spool->Remove(*entry)) {
            io.err << "tarvex queue remove: " << Escaped(error->text) << "\n";
            status = kExitCannotCreate;
        }
    }
    return status;
}

int QueueMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string action = args.empty() ? "" : args[0];
    if (action == "--help" || action == "-h" || action == "help") {
        std::cout << kQueueHelp;
        return kExitSuccess;
    }
    auto usage = [](const std::string& why) {
        std::cerr << "tarvex queue: " << Escaped(why) << "\n\n" << kQueueHelp;
        return kExitUsage;
    };
    // A reader that closes the pipe early then causes a write error, which RunQueueList reports,
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Prompts go to standard error, so they do not mix with what is written to standard output.
    TerminalPrompt prompt(STDIN_FILENO, STDERR_FILENO);
    CommandIo io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, prompt,
                 [](const char* name) { return std::getenv(name); }};
    if (action == "list") {
        bool json = false;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--json") {
                json = true;
            } else {
                return usage("queue list: unknown option " + args[i]);
            }
        }
        return RunQueueList(json, io);
    }
    if (action == "run") {
        QueueRunOptions options;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--due") {
                options.due = true;
            } else if (args[i] == "--account" && i + 1 < args.size()) {
                // Takes the next argument as the name and steps over it; --account as the last
                // word has no name and ends in the usage error.
                options.account = args[++i];
            } else if (args[i].starts_with("--account=")) {
                // Skips the ten characters of --account= itself. An empty name is still a filter
                // and matches only entries queued without an account.
                options.account = args[i].substr(10);
            } else {
                return usage("queue run: unknown option " + args[i]);
            }
        }
        return RunQueueRun(options, platform::LinuxPlatform(), io);
    }
    if (action == "remove") {
        if (args.size() < 2) return usage("queue remove: name the IDs to remove");
        return RunQueueRemove({args.begin() + 1, args.end()}, io);
    }
    return usage(action.empty() ? "an action is needed: list, run or remove"
                                : "unknown action " + action);
}

}  // namespace tarvex::host
