/*
 * Stores queued messages as pairs of files and carries each entry from adding through tries to
 * removal or failed/. Add puts the message in place before the envelope, and Remove takes the
 * envelope away first, so a message alone is never an entry and Ids can clear it. An flock on the
 * message file keeps processes apart: Lock hands it over inside a LockedEntry, and Remove, Update
 * and Fail work on such an entry while it is held. File errors travel as SpoolError values,
 * whereas Peek and Lock give nothing for whatever reason an entry cannot be had.
 */
#include "host/queue_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

namespace tarvex::host {
namespace {

constexpr std::string_view kEnvelope = ".json";
constexpr std::string_view kMessage = ".eml";
// Written under a name no entry has, in the same folder, then renamed into place.
constexpr std::string_view kTemporary = ".tmp-";
constexpr std::string_view kFailedFolder = "failed";
// A temporary file this old was left by a writer that did not finish.
constexpr std::int64_t kLeftoverSeconds = 3600;

SpoolError SystemError(std::string what) {
    // Saved before the calls below can change errno; callers likewise build the error before they
    // close or unlink anything.
    int number = errno;
    return {what + ": " + std::strerror(number), number};
}

// Syncing a file does not make its name durable: after a rename or an unlink the folder itself has
// to be synced.
std::optional<SpoolError> SyncFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SystemError("cannot open " + folder);
    int synced = ::fsync(fd);
    std::optional<SpoolError> error;
    if (synced != 0) error = SystemError("cannot sync " + folder);
    ::close(fd);
    return error;
}

std::optional<SpoolError> WriteAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes; the part taken is cut off and the rest tried
        // again. A result of 0 counts as a failure, so the loop cannot spin.
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return SystemError("cannot write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return std::nullopt;
}

// Writes bytes to a new temporary file beside path, syncs it and returns its descriptor and
// name, still open; nothing is left behind when a step fails.
std::variant<std::pair<int, std::string>, SpoolError> WriteTemporary(const std::string& folder,
                                                                     const std::string& name,
                                                                     std::string_view bytes) {
    std::string temporary = folder + "/" + std::string(kTemporary) + name;
    // O_EXCL makes this fail when the temporary name is already there, instead of writing into
    // another writer's file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return SystemError("cannot create " + temporary);
    std::optional<SpoolError> error = WriteAll(fd, bytes, temporary);
    if (!error && ::fsync(fd) != 0) error = SystemError("cannot sync " + temporary);
    if (error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return *error;
    }
    // Left open so that Add can lock the file before it gets its final name; Replace simply closes
    // it.
    return std::pair{fd, temporary};
}

// Puts bytes in place at folder/name as one step: nothing, or the whole file.
std::optional<SpoolError> Replace(const std::string& folder, const std::string& name,
                                  std::string_view bytes) {
    auto written = WriteTemporary(folder, name, bytes);
    if (auto* error = std::get_if<SpoolError>(&written)) return *error;
    auto [fd, temporary] = std::get<std::pair<int, std::string>>(written);
    ::close(fd);
    std::string path = folder + "/" + name;
    // The rename swaps an older file of this name in one step, so Peek, which takes no lock, reads
    // either the old envelope or the new one and never a mixture.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        SpoolError error = SystemError("cannot rename " + temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    return SyncFolder(folder);
}

// Reads from the descriptor's current position to the end. An empty file gives an empty string,
// and only a read error gives nothing.
std::optional<std::string> ReadWhole(int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::string> ReadFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> bytes = ReadWhole(fd);
    ::close(fd);
    return bytes;
}

bool Exists(const std::string& path) {
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // does not.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A new entry's name: when it was made, to the second, and 64 random bits; sorted by age.
std::string NewId() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    // Fixed width, largest unit first, so that sorting IDs as text sorts them by time; within one
    // second the random part decides the order.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &utc);
    unsigned char random[8] = {};
    for (std::size_t got = 0; got < sizeof random;) {
        // getrandom may give fewer bytes than asked or be interrupted; the loop asks again for
        // what is still missing.
        ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    std::string id = std::string(stamp) + "-";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char byte : random) {
        // High half first: the byte 0xA7 becomes "a7", so the 8 bytes make 16 digits.
        id.push_back(kHex[byte >> 4]);
        id.push_back(kHex[byte & 15]);
    }
    return id;
}

// Whether name is an entry's ID as the queue makes them: no path and no hidden name.
bool IsId(std::string_view name) {
    // Peek and Lock test the IDs they are given with this before joining them into a path; a name
    // with a slash or a dot, such as "../x", is refused.
    if (name.empty() || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

}  // namespace

std::string EnvelopeText(const QueueEnvelope& envelope) {
    nlohmann::json object = {
        {"account", envelope.account},
        {"config", envelope.config},
        {"sender", envelope.sender},
        {"recipients", envelope.recipients},
        {"attempts", envelope.attempts},
        {"created", envelope.created},
        {"next_try", envelope.next_try},
        {"lifetime", envelope.lifetime},
        {"last_outcome", envelope.last_outcome},
        {"options", envelope.options},
    };
    // Bytes that are not UTF-8, in last_outcome for example, are written as the replacement
    // character; the default handler would throw and the envelope could not be saved.
    return object.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<QueueEnvelope> ParseEnvelope(std::string_view text) {
    // With exceptions turned off a syntax error gives a discarded value, which is not an object
    // and so fails the next test.
    nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    try {
        QueueEnvelope envelope;
        // value() falls back only when the key is missing; a key of the wrong type throws, and the
        // whole envelope is refused. Sender and recipients have no fallback, so at() throws when
        // either is absent.
        envelope.account = object.value("account", "");
        envelope.config = object.value("config", "");
        envelope.sender = object.at("sender").get<std::string>();
        envelope.recipients = object.at("recipients").get<std::vector<std::string>>();
        envelope.attempts = object.value("attempts", 0);
        envelope.created = object.value("created", std::int64_t{0});
        envelope.next_try = object.value("next_try", std::int64_t{0});
        envelope.lifetime = object.value("lifetime", kDefaultLifetime);
        envelope.last_outcome = object.value("last_outcome", "");
        if (object.contains("options")) {
            envelope.options = object.at("options").get<std::map<std::string, std::string>>();
        }
        return envelope;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> QueueFolder(const EnvironmentLookup& environment, bool root) {
    if (root) {
        struct stat info {};
        // For root without this folder the choice falls through to the environment, as for other
        // users.
        if (::stat("/var/spool/tarvex", &info) == 0 && S_ISDIR(info.st_mode)) {
            return std::string("/var/spool/tarvex");
        }
    }
    const char* state = environment("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is ignored and HOME is used, since the queue's place must not
    // depend on the current folder.
    if (state != nullptr && state[0] == '/') return std::string(state) + "/tarvex/queue";
    const char* home = environment("HOME");
    if (home == nullptr || home[0] == '\0') return std::nullopt;
    return std::string(home) + "/.local/state/tarvex/queue";
}

LockedEntry::LockedEntry(std::string id, int fd, QueueEnvelope envelope, std::string message)
    : m_id(std::move(id)),
      m_fd(fd),
      m_envelope(std::move(envelope)),
      m_message(std::move(message)) {}

LockedEntry::LockedEntry(LockedEntry&& other) noexcept
    : m_id(std::move(other.m_id)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_envelope(std::move(other.m_envelope)),
      m_message(std::move(other.m_message)) {}

LockedEntry::~LockedEntry() {
    // No unlock call is needed: an flock ends when the last descriptor of its open file is closed.
    if (m_fd >= 0) ::close(m_fd);
}

std::string Spool::Path(const std::string& id, std::string_view suffix) const {
    return m_folder + "/" + id + std::string(suffix);
}

std::optional<SpoolError> Spool::Create() const {
    // Each missing folder on the way, private to its owner.
    for (std::size_t at = 1; at <= m_folder.size(); ++at) {
        // Stops at each slash and at the end: "/a/b" makes "/a", then "/a/b". Starting at 1 passes
        // over the leading slash, which would otherwise ask for a folder with an empty name.
        if (at != m_folder.size() && m_folder[at] != '/') continue;
        std::string part = m_folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return SystemError("cannot create " + part);
        }
    }
    // mkdir also reports EEXIST when a plain file has the name, so what stands there is checked
    // here.
    struct stat info {};
    if (::stat(m_folder.c_str(), &info) != 0) return SystemError("cannot use " + m_folder);
    if (!S_ISDIR(info.st_mode)) return SpoolError{m_folder + " is not a folder", ENOTDIR};
    return std::nullopt;
}

std::variant<std::string, SpoolError> Spool::Add(std::string_view message,
                                                 const QueueEnvelope& envelope) const {
    if (std::optional<SpoolError> error = Create()) return *error;
    std::string id = NewId();
    auto written = WriteTemporary(m_folder, id + std::string(kMessage), message);
    if (auto* error = std::get_if<SpoolError>(&written)) return *error;
    auto [fd, temporary] = std::get<std::pair<int, std::string>>(written);
    // Held until the envelope is in place, so that no run takes the message for a leftover.
    ::flock(fd, LOCK_EX);
    std::string message_path = Path(id, kMessage);
    if (::rename(temporary.c_str(), message_path.c_str()) != 0) {
        SpoolError error = SystemError("cannot rename " + temporary);
        ::unlink(temporary.c_str());
        ::close(fd);
        return error;
    }
    // Replace ends by syncing the folder, which makes the message's rename above durable along
    // with the envelope's.
    std::optional<SpoolError> error =
        Replace(m_folder, id + std::string(kEnvelope), EnvelopeText(envelope));
    if (error) ::unlink(message_path.c_str());
    ::close(fd);
    if (error) return *error;
    return id;
}

std::vector<std::string> Spool::Ids() const {
    std::vector<std::string> ids;
    std::vector<std::string> messages;
    DIR* folder = ::opendir(m_folder.c_str());
    // A folder that cannot be opened, such as one not made yet, reads as an empty queue.
    if (folder == nullptr) return ids;
    std::int64_t now = std::time(nullptr);
    while (dirent* item = ::readdir(folder)) {
        std::string_view name = item->d_name;
        // Tested before the suffixes, because a temporary name ends in .eml or .json as well and
        // would otherwise be taken for a message or an envelope.
        if (name.starts_with(kTemporary)) {
            struct stat info {};
            std::string path = m_folder + "/" + std::string(name);
            // The age test spares a file that another process may still be writing.
            if (::lstat(path.c_str(), &info) == 0 && now - info.st_mtime > kLeftoverSeconds) {
                ::unlink(path.c_str());
            }
        } else if (name.ends_with(kEnvelope)) {
            std::string id(name.substr(0, name.size() - kEnvelope.size()));
            if (IsId(id)) ids.push_back(std::move(id));
        } else if (name.ends_with(kMessage)) {
            messages.emplace_back(name.substr(0, name.size() - kMessage.size()));
        }
    }
    ::closedir(folder);
    // A message without its envelope is what a writer left that crashed before the envelope
    // was in place, or a removal that stopped between its two steps.
    for (const std::string& id : messages) {
        if (!IsId(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
        int fd = ::open(Path(id, kMessage).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        // Add holds this lock until its envelope is in place, so getting it shows that no Add is
        // still at work on the message. The envelope is looked for again under the lock, as it may
        // have arrived after the folder was read.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && !Exists(Path(id, kEnvelope))) {
            ::unlink(Path(id, kMessage).c_str());
        }
        ::close(fd);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<QueueEnvelope> Spool::Peek(const std::string& id) const {
    if (!IsId(id)) return std::nullopt;
    std::optional<std::string> text = ReadFile(Path(id, kEnvelope));
    if (!text) return std::nullopt;
    return ParseEnvelope(*text);
}

std::optional<LockedEntry> Spool::Lock(const std::string& id) const {
    if (!IsId(id)) return std::nullopt;
    std::string message_path = Path(id, kMessage);
    int fd = ::open(message_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A move to failed/ that stopped before its last step is finished now.
        std::string failed = m_folder + "/" + std::string(kFailedFolder) + "/" + id;
        // Fail moves the message before it drops the queue's envelope, so a missing message with
        // both files under failed/ means that only this unlink is still owed. Nothing is returned
        // either way.
        if (errno == ENOENT && Exists(failed + std::string(kMessage)) &&
            Exists(failed + std::string(kEnvelope))) {
            ::unlink(Path(id, kEnvelope).c_str());
        }
        return std::nullopt;
    }
    // Does not wait: a busy entry is passed over. The lock belongs to this one open of the file,
    // so a second Lock on the same ID fails even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Taken by another run meanwhile: removed, or moved to failed/.
    struct stat held {};
    struct stat named {};
    // Opening and locking are two steps, and the file may be unlinked or renamed between them. The
    // lock counts only if the name still leads to the very file that was locked, by inode and
    // device.
    if (::fstat(fd, &held) != 0 || ::stat(message_path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        ::close(fd);
        return std::nullopt;
    }
    // Read only now that the lock is held, since another run could have rewritten the envelope
    // with Update until then.
    std::optional<std::string> text = ReadFile(Path(id, kEnvelope));
    std::optional<QueueEnvelope> envelope = text ? ParseEnvelope(*text) : std::nullopt;
    std::optional<std::string> message = envelope ? ReadWhole(fd) : std::nullopt;
    // One test for three failures: an envelope that cannot be read, one that does not parse, and a
    // message that cannot be read. An empty message passes, as its optional holds a value.
    if (!message) {
        ::close(fd);
        return std::nullopt;
    }
    return LockedEntry(id, fd, std::move(*envelope), std::move(*message));
}

std::optional<SpoolError> Spool::Remove(LockedEntry& entry) const {
    // An envelope that is already gone counts as removed. If the message then stays behind, Ids
    // clears it later; the lock lasts until the LockedEntry is destroyed.
    if (::unlink(Path(entry.Id(), kEnvelope).c_str()) != 0 && errno != ENOENT) {
        return SystemError("cannot remove " + Path(entry.Id(), kEnvelope));
    }
    ::unlink(Path(entry.Id(), kMessage).c_str());
    return SyncFolder(m_folder);
}

std::optional<SpoolError> Spool::Update(LockedEntry& entry) const {
    // The lock is on the message file, so putting a new envelope file in place does not lose it.
    return Replace(m_folder, entry.Id() + std::string(kEnvelope), EnvelopeText(entry.Envelope()));
}

std::optional<SpoolError> Spool::Fail(LockedEntry& entry) const {
    std::string failed = m_folder + "/" + std::string(kFailedFolder);
    if (::mkdir(failed.c_str(), 0700) != 0 && errno != EEXIST) {
        return SystemError("cannot create " + failed);
    }
    // The envelope first, then the message; the entry leaves the queue only once both are
    // there, so a crash on the way leaves it in one place or the other.
    if (std::optional<SpoolError> error =
            Replace(failed, entry.Id() + std::string(kEnvelope), EnvelopeText(entry.Envelope()))) {
        return error;
    }
    std::string to = failed + "/" + entry.Id() + std::string(kMessage);
    // Once the message has left the queue folder, Lock can no longer open it there, so no other
    // run takes the entry up again.
    if (::rename(Path(entry.Id(), kMessage).c_str(), to.c_str()) != 0) {
        return SystemError("cannot move " + Path(entry.Id(), kMessage));
    }
    // The new names must be durable before the old envelope goes. If this fails the envelope stays
    // in the queue, and a later Lock clears it.
    if (std::optional<SpoolError> error = SyncFolder(failed)) return error;
    ::unlink(Path(entry.Id(), kEnvelope).c_str());
    return SyncFolder(m_folder);
}

std::int64_t RetryDelaySeconds(int attempts) {
    static constexpr std::int64_t kMinutes[] = {1, 5, 15, 30, 60};
    // Three tries give index 2, so 15 minutes or 900 seconds; seven give index 6, held to the last
    // item, 3600 seconds. Zero or less counts as one try.
    std::size_t index = attempts <= 1 ? 0 : static_cast<std::size_t>(attempts - 1);
    return 60 * kMinutes[std::min<std::size_t>(index, std::size(kMinutes) - 1)];
}

std::optional<std::int64_t> LifetimeSeconds(std::string_view text) {
    std::int64_t number = 0;
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars takes no leading space or plus sign and reports a number too large for 64 bits;
    // zero and negative numbers are refused here.
    if (problem != std::errc() || end == text.data() || number <= 0) return std::nullopt;
    // All that follows the number has to be the unit: "36h" gives 36 * 3600 = 129600, but "5 d"
    // fails because its unit is " d". Units are lower case only.
    std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
    std::int64_t scale = 0;
    if (unit.empty() || unit == "d") scale = 24 * 3600;
    if (unit == "h") scale = 3600;
    if (unit == "m") scale = 60;
    if (unit == "s") scale = 1;
    // Comparing with the limit divided by the scale keeps the product from overflowing. At most
    // 2^40 seconds pass, which is 12725829 whole days; a scale of 0 is caught before the division.
    if (scale == 0 || number > (std::int64_t{1} << 40) / scale) return std::nullopt;
    return number * scale;
}

}  // namespace tarvex::host
