#include "host/queue_send.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <ostream>

#include "content/text_match.h"
#include "host/exit_status.h"
#include "host/queue_store.h"
#include "host/shown_text.h"

namespace tarvex::host {

namespace {

std::string WholePath(const std::string& path) {
    std::error_code failed;
    std::filesystem::path whole = std::filesystem::absolute(path, failed);
    return failed ? path : whole.string();
}

}  // namespace

std::optional<bool> QueueWord(std::string_view word) {
    for (std::string_view on : {"on", "true", "yes", "1"}) {
        if (content::EqualsCaseless(word, on)) return true;
    }
    for (std::string_view off : {"off", "false", "no", "0"}) {
        if (content::EqualsCaseless(word, off)) return false;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> QueuedOptions(const SendOptions& given) {
    std::vector<std::pair<std::string, std::string>> kept;
    auto keep = [&kept](const char* name, const std::optional<std::string>& value) {
        if (value) kept.emplace_back(name, *value);
    };
    // A later try runs elsewhere, from a timer or another folder: files by their whole path.
    auto keep_path = [&kept](const char* name, const std::optional<std::string>& value) {
        if (value) kept.emplace_back(name, WholePath(*value));
    };
    keep("server", given.content.server);
    keep("port", given.port);
    keep("from-name", given.from_name);
    keep("user", given.user);
    keep("password-env", given.password_env);
    keep_path("password-file", given.password_file);
    keep("tls", given.tls);
    keep_path("trust-file", given.trust_file);
    keep("token-env", given.token_env);
    keep_path("token-file", given.token_file);
    if (given.no_verify) kept.emplace_back("no-verify", "on");
    if (given.bypass_password) kept.emplace_back("bypass-password", "on");
    if (given.allow_plain_auth) kept.emplace_back("allow-plain-auth", "on");
    if (given.timeout_seconds) kept.emplace_back("timeout", std::to_string(*given.timeout_seconds));
    // A later try asks for the same notifications.
    keep("notify", given.notify);
    keep("return-content", given.return_content);
    keep("envelope-id", given.envelope_id);
    return kept;
}

void RestoreQueuedOptions(const std::map<std::string, std::string>& kept, SendOptions& options) {
    auto take = [&kept](const char* name, std::optional<std::string>& into) {
        auto found = kept.find(name);
        if (found != kept.end()) into = found->second;
    };
    take("server", options.content.server);
    take("port", options.port);
    take("from-name", options.from_name);
    take("user", options.user);
    take("password-env", options.password_env);
    take("password-file", options.password_file);
    take("tls", options.tls);
    take("trust-file", options.trust_file);
    take("token-env", options.token_env);
    take("token-file", options.token_file);
    take("notify", options.notify);
    take("return-content", options.return_content);
    take("envelope-id", options.envelope_id);
    options.no_verify = kept.contains("no-verify");
    options.bypass_password = kept.contains("bypass-password");
    options.allow_plain_auth = kept.contains("allow-plain-auth");
    if (auto found = kept.find("timeout"); found != kept.end()) {
        try {
            options.timeout_seconds = std::stod(found->second);
        } catch (const std::exception&) {
            options.timeout_seconds.reset();
        }
    }
}

QueueKept KeepInQueue(const QueueRequest& request, std::string_view message, CommandIo& io) {
    std::optional<std::int64_t> lifetime = kDefaultLifetime;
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
