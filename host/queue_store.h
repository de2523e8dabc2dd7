#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/password_source.h"

// The queue's spool: one entry per message, the message's bytes in ID.eml and its envelope in
// ID.json, in one folder. An entry exists once its ID.json does; each file is written under a
// temporary name, fsync'ed and renamed, and the folder fsync'ed, so a crash leaves either no
// entry or a whole one. A run locks an entry (flock on ID.eml, which is never rewritten) while
// it tries it.

namespace tarvex::host {

// What the queue keeps beside a message.
struct QueueEnvelope {
    std::string account;  // the account's name; empty: the account a send takes by default
    std::string config;   // the account file named when it was queued; empty: the usual one
    std::string sender;
    std::vector<std::string> recipients;  // those still to be sent to
    int attempts = 0;
    std::int64_t created = 0;   // seconds since 1970, UTC
    std::int64_t next_try = 0;  // the same
    std::int64_t lifetime = 0;  // seconds after created before it is given up
    std::string last_outcome;
    // The send's own options beyond the account's, as its command line gave them (server,
    // port, user, tls, ...); never a secret, only where one comes from.
    std::map<std::string, std::string> options;
};

std::string EnvelopeText(const QueueEnvelope& envelope);
std::optional<QueueEnvelope> ParseEnvelope(std::string_view text);

// Where the queue is: $XDG_STATE_HOME/tarvex/queue, else ~/.local/state/tarvex/queue; for root
// /var/spool/tarvex when that folder exists.
std::optional<std::string> QueueFolder(const EnvironmentLookup& environment, bool root);

// A failed file operation: what was being done, and the system's error number.
struct SpoolError {
    std::string text;
    int error_number = 0;
};

// An entry this process holds the lock of; the lock goes with it.
class LockedEntry {
  public:
    LockedEntry(std::string id, int fd, QueueEnvelope envelope, std::string message);
    LockedEntry(LockedEntry&& other) noexcept;
    LockedEntry& operator=(LockedEntry&&) = delete;
    LockedEntry(const LockedEntry&) = delete;
    ~LockedEntry();

    const std::string& Id() const { return m_id; }
    QueueEnvelope& Envelope() { return m_envelope; }
    const std::string& Message() const { return m_message; }

  private:
    std::string m_id;
    int m_fd;
    QueueEnvelope m_envelope;
    std::string m_message;
};

class Spool {
  public:
    explicit Spool(std::string folder) : m_folder(std::move(folder)) {}
    const std::string& Folder() const { return m_folder; }

    // Makes the folder (mode 0700) when it is missing.
    std::optional<SpoolError> Create() const;
    // Keeps a new message; its entry's ID.
    std::variant<std::string, SpoolError> Add(std::string_view message,
                                              const QueueEnvelope& envelope) const;
    // Every entry's ID, oldest first. Leftovers of a writer that crashed are cleared away.
    std::vector<std::string> Ids() const;
    // An entry's envelope as it stands, without its lock; nothing when it is gone.
    std::optional<QueueEnvelope> Peek(const std::string& id) const;
    // The entry with its lock; nothing when another run holds it or it is gone.
    std::optional<LockedEntry> Lock(const std::string& id) const;
    // Removes the entry: its ID.json first, which ends it, then its message.
    std::optional<SpoolError> Remove(LockedEntry& entry) const;
    // Writes the entry's envelope as it now stands.
    std::optional<SpoolError> Update(LockedEntry& entry) const;
    // Moves the entry, its envelope as it now stands, to failed/ beside the queue.
    std::optional<SpoolError> Fail(LockedEntry& entry) const;

  private:
    std::string Path(const std::string& id, std::string_view suffix) const;
    std::string m_folder;
};

// The waits between tries: 1, 5, 15, 30 and 60 minutes, then hourly; attempts counts the tries
// made so far.
std::int64_t RetryDelaySeconds(int attempts);

// A queue-lifetime: a number with d, h, m or s after it (a bare number is days); nothing
// for another text. The default is 5 days.
std::optional<std::int64_t> LifetimeSeconds(std::string_view text);
inline constexpr std::int64_t kDefaultLifetime = 5 * 24 * 3600;

}  // namespace tarvex::host
