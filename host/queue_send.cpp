/*
 * Turns a send that failed for now into a spool entry, and an entry's kept options back into those
 * of a later try. KeepInQueue settles the lifetime and the folder first, then fills an envelope
 * and hands it to Spool::Add with the message; a failure is written to io.err and comes back as an
 * exit status. QueuedOptions and RestoreQueuedOptions walk the same row tables, so a row added
 * there is both kept and restored, while the timeout is handled beside them.
 */
#include "host/queue_send.h"

#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <ostream>

#include "content/text_match.h"
#include "host/exit_status.h"
#include "host/queue_store.h"
#include "host/shown_text.h"

namespace tarvex::host {

namespace {

// Resolved against the current folder, whether or not the file exists; if that cannot be done the
// path is kept as given.
std::string WholePath(const std::string& path) {
    std::error_code failed;
    std::filesystem::path whole = std::filesystem::absolute(path, failed);
    return failed ? path : whole.string();
}

}  // namespace

// Another word gives nothing rather than false, so a caller can tell a mistyped word from "off".
std::optional<bool> QueueWord(std::string_view word) {
    for (std::string_view on : {"on", "true", "yes", "1"}) {
        if (content::EqualsCaseless(word, on)) return true;
    }
    for (std::string_view off : {"off", "false", "no", "0"}) {
        if (content::EqualsCaseless(word, off)) return false;
    }
    return std::nullopt;
}

namespace {

// The options a later try takes again, each named once for keeping and restoring alike, as
// rows that point into the options given (const ones when kept, the ones to fill when
// restored). A file goes by its whole path, since a later try runs elsewhere, from a timer or
// another folder; a flag is kept as "on" when set.
template <typename Options>
auto TextOptions(Options& o) {
    struct Row {
        const char* name;
        // The type follows the options given: const options make this a pointer to const, so one
        // table serves reading and writing.
        decltype(&o.port) field;
        bool path = false;
    };
    return std::to_array<Row>({
        {"server", &o.content.server},
        {"port", &o.port},
        {"from-name", &o.from_name},
        {"user", &o.user},
        {"password-env", &o.password_env},
        {"password-file", &o.password_file, true},
        {"tls", &o.tls},
        {"trust-file", &o.trust_file, true},
        {"token-env", &o.token_env},
        {"token-file", &o.token_file, true},
        // A later try asks for the same notifications.
        {"notify", &o.notify},
        {"return-content", &o.return_content},
        {"envelope-id", &o.envelope_id},
    });
}
template <typename Options>
auto FlagOptions(Options& o) {
    struct Row {
        const char* name;
        decltype(&o.no_verify) field;
    };
    return std::to_array<Row>({
        {"no-verify", &o.no_verify},
        {"bypass-password", &o.bypass_password},
        {"allow-plain-auth", &o.allow_plain_auth},
    });
}
constexpr const char* kTimeoutOption = "timeout";

}  // namespace

std::vector<std::pair<std::string, std::string>> QueuedOptions(const SendOptions& given) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& row : TextOptions(given)) {
        // One star reaches the optional, two its text. An option that was not given is left out,
        // but one given as empty text is kept.
        if (*row.field)
            kept.emplace_back(row.name, row.path ? WholePath(**row.field) : **row.field);
    }
    for (const auto& row : FlagOptions(given)) {
        if (*row.field) kept.emplace_back(row.name, "on");
    }
    if (given.timeout_seconds) {
        kept.emplace_back(kTimeoutOption, std::to_string(*given.timeout_seconds));
    }
    return kept;
}

void RestoreQueuedOptions(const std::map<std::string, std::string>& kept, SendOptions& options) {
    for (const auto& row : TextOptions(options)) {
        // A name that was not kept leaves its field as the caller set it.
        if (auto found = kept.find(row.name); found != kept.end()) *row.field = found->second;
    }
    // Unlike the text options, a flag is assigned either way: the name's presence sets it,
    // whatever its value, and its absence clears it.
    for (const auto& row : FlagOptions(options)) *row.field = kept.contains(row.name);
    if (auto found = kept.find(kTimeoutOption); found != kept.end()) {
        try {
            // std::stod throws on text that is no number or is out of range; the try then goes on
            // without a timeout option.
            options.timeout_seconds = std::stod(found->second);
        } catch (const std::exception&) {
            options.timeout_seconds.reset();
        }
    }
}

QueueKept KeepInQueue(const QueueRequest& request, std::string_view message, CommandIo& io) {
    std::optional<std::int64_t> lifetime = kDefaultLifetime;
    // With no setting the default stands, so an empty lifetime after this line can only mean a
    // setting that LifetimeSeconds refused.
    if (request.lifetime) lifetime = LifetimeSeconds(*request.lifetime);
    if (!lifetime) {
        io.err << request.command << ": queue-lifetime = " << Escaped(*request.lifetime)
               << ": use a number of days, or a number with d, h, m or s after it\n";
        return {std::nullopt, kExitConfig};
    }
    std::optional<std::string> folder = QueueFolder(io.environment, ::geteuid() == 0);
    if (!folder) {
        io.err << request.command
               << ": the message could not be queued: neither XDG_STATE_HOME nor HOME is set\n";
        return {std::nullopt, kExitCannotCreate};
    }
    QueueEnvelope envelope;
    envelope.account = request.account;
    if (request.given.config) envelope.config = WholePath(*request.given.config);
    envelope.sender = request.sender;
    envelope.recipients = request.recipients;
    // The send that just failed counts as the first try, so the next one comes 60 seconds after
    // created.
    envelope.attempts = 1;
    envelope.created = std::time(nullptr);
    envelope.next_try = envelope.created + RetryDelaySeconds(1);
    envelope.lifetime = *lifetime;
    envelope.last_outcome = request.last_outcome;
    for (auto& [name, value] : QueuedOptions(request.given)) envelope.options[name] = value;

    auto added = Spool(*folder).Add(message, envelope);
    if (const SpoolError* error = std::get_if<SpoolError>(&added)) {
        io.err << request.command << ": the message could not be queued: " << Escaped(error->text)
               << "\n";
        return {std::nullopt, kExitCannotCreate};
    }
    const std::string& id = std::get<std::string>(added);
    io.err << request.command << ": queued as " << id
           << "; `tarvex queue run` sends it (tried again from " << *folder << ")\n";
    return {id, kExitSuccess};
}

}  // namespace tarvex::host
