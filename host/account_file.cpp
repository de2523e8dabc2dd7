/*
 * Finds the user's account file, checks that it may be used, parses it and merges the chosen
 * account into the options of a send. LoadAccount checks ownership and permissions on the opened
 * file, hands its text to ParseAccountFile and lays the chosen account over the defaults.
 * BindToServer then removes credentials when the command line names another server, and
 * ApplyAccount fills what the options leave unset. BindToServer has to see the options before
 * ApplyAccount fills them, or the account's own server would look like one that was typed.
 * Problems come back as message texts for the caller to show.
 */
#include "host/account_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "automation/variant.h"
#include "content/text_match.h"
#include "host/send_log.h"

namespace tarvex::host {
namespace {

// More than any account file needs; a file past it is not one.
constexpr std::size_t kFileLimit = 1024 * 1024;

using Field = std::optional<std::string> AccountSettings::*;

// Ties the word in the file to the member that stores it. The parser and the merge with [defaults]
// both walk the table of these, so a new text key needs one row for the two of them, but
// ApplyAccount lists its members by hand and needs its own line.
struct Key {
    std::string_view name;
    Field field;  // nullptr: timeout, which is a number
};

// The order of the rows carries no meaning for lookups, but names must stay unique, because the
// parser's search keeps the last match.
constexpr Key kKeys[] = {
    {"server", &AccountSettings::server},
    {"port", &AccountSettings::port},
    {"from", &AccountSettings::from},
    {"from-name", &AccountSettings::from_name},
    {"user", &AccountSettings::user},
    {"tls", &AccountSettings::tls},
    {"trust-file", &AccountSettings::trust_file},
    {"charset", &AccountSettings::charset},
    {"timeout", nullptr},
    {"password-command", &AccountSettings::password_command},
    {"password-file", &AccountSettings::password_file},
    {"queue", &AccountSettings::queue},
    {"queue-lifetime", &AccountSettings::queue_lifetime},
    {"allow-plain-auth", &AccountSettings::allow_plain_auth},
    {"reply-to", &AccountSettings::reply_to},
    {"envelope-from", &AccountSettings::envelope_from},
    {"logfile", &AccountSettings::logfile},
    {"syslog", &AccountSettings::syslog},
    {"auth", &AccountSettings::auth},
    {"token-command", &AccountSettings::token_command},
};

// A value in double quotes loses them, so that one may keep spaces at its ends.
std::string Unquoted(std::string_view value) {
    // The length test keeps a lone quote from counting as both the opening and the closing one.
    // One pair is removed and nothing inside is unescaped.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// The account a section header names: "" for [defaults], NAME for [account NAME], nothing
// for anything else.
std::optional<std::string> SectionName(std::string_view inside) {
    // The empty string can stand for [defaults] because an account's name is never let through
    // empty below.
    if (inside == "defaults") return std::string();
    // The word is 7 characters long, so the size test makes index 7 valid, and the blank required
    // there turns away a header such as [accounts].
    if (inside.starts_with("account") && inside.size() > 7 &&
        (inside[7] == ' ' || inside[7] == '\t')) {
        std::string_view name = content::TrimSpaces(inside.substr(7));
        if (!name.empty()) return std::string(name);
    }
    return std::nullopt;
}

// What is already set wins, even when it is an empty text: a key given with no value in an account
// still hides the one in [defaults].
void Fill(std::optional<std::string>& into, const std::optional<std::string>& from) {
    if (!into && from) into = from;
}

// A path under ~ is under the home folder, as in a shell.
void ExpandHome(AccountSettings& settings, const EnvironmentLookup& environment) {
    const char* home = environment("HOME");
    if (home == nullptr) return;
    for (std::optional<std::string>* named :
         {&settings.password_file, &settings.trust_file, &settings.logfile}) {
        // Dropping just the ~ keeps the slash: with HOME as /home/u, ~/pw becomes /home/u/pw. A
        // bare ~ or ~name/pw stays as written.
        if (*named && (*named)->starts_with("~/")) *named = home + (*named)->substr(1);
    }
}

// Whoever owns the file decides what its password-command runs: only the user and root may.
bool TrustedOwner(uid_t owner) {
    return owner == ::getuid() || owner == 0;
}

std::string OwnerProblem(const std::string& shown, uid_t owner) {
    return shown + ": belongs to another user (uid " + std::to_string(owner) +
           "); an account file must be your own or root's";
}

// The file as messages name it: a link with where it leads.
std::string Shown(const std::string& path, bool link) {
    if (!link) return path;
    char target[4096];
    // readlink adds no NUL at the end, so the string is built from the returned length. If it
    // fails, the message falls back to the plain path.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    return path + " (a link to " + std::string(target, static_cast<std::size_t>(n)) + ")";
}

}  // namespace

// Stops at the first error, so a caller gets either a whole file or one message. Within a section
// a repeated key replaces the earlier value, and [defaults] may be opened again to add to it,
// while an account may not.
std::variant<AccountFile, std::string> ParseAccountFile(std::string_view text,
                                                        const std::string& file_name) {
    AccountFile file;
    AccountSettings* section = nullptr;
    std::size_t number = 0;
    // Captures the line counter by reference, so each message carries the line being read. Blank
    // lines and comments are counted too, which keeps the number in step with an editor's.
    auto error = [&](const std::string& why) {
        return std::variant<AccountFile, std::string>(
            std::in_place_index<1>, file_name + ":" + std::to_string(number) + ": " + why);
    };
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = content::TrimSpaces(text.substr(0, end));
        // The last line may lack a line feed. Then end is npos, and end + 1 would wrap to 0,
        // remove nothing and loop forever, so the whole rest is removed instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Files with CR LF line ends leave a carriage return here; the second trim takes the
        // spaces that stood before it.
        if (line.ends_with('\r')) line = content::TrimSpaces(line.substr(0, line.size() - 1));
        // A # or ; starts a comment only at the front of a line; after a value it belongs to the
        // value.
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // System calls that take a path stop at the first NUL, so a value holding one would mean
        // something else there than in this text.
        if (line.find('\0') != std::string_view::npos) return error("a NUL byte");
        if (line.front() == '[') {
            if (!line.ends_with(']')) return error("a section header ends with ]");
            // A line that starts with [ and ends with ] has at least two characters, so the length
            // cannot wrap below zero; [] gives an empty inside, which is refused.
            std::string_view inside = content::TrimSpaces(line.substr(1, line.size() - 2));
            std::optional<std::string> name = SectionName(inside);
            if (!name) {
                return error("[" + std::string(inside) +
                             "] is no section: use [defaults] or [account NAME]");
            }
            const std::string& account = *name;
            if (account.empty()) {
                section = &file.defaults;
                continue;
            }
            auto [where, added] = file.accounts.try_emplace(account);
            if (!added) return error("the account " + account + " is given twice");
            // The pointer stays valid while later accounts are added, because std::map does not
            // move its elements.
            section = &where->second;
            continue;
        }
        // The first = splits the line, so a value may hold more of them: password-command = get
        // --id=7 has the value get --id=7.
        std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return error("expected KEY = VALUE");
        std::string_view key = content::TrimSpaces(line.substr(0, equals));
        std::string value = Unquoted(content::TrimSpaces(line.substr(equals + 1)));
        if (section == nullptr) {
            return error(std::string(key) + " comes before any [defaults] or [account NAME]");
        }
        const Key* known = nullptr;
        for (const Key& candidate : kKeys) {
            if (candidate.name == key) known = &candidate;
        }
        if (known == nullptr) {
            std::string why = "unknown key " + std::string(key);
            std::vector<std::string> names;
            for (const Key& candidate : kKeys) names.emplace_back(candidate.name);
            if (std::optional<std::string> meant = Suggestion(key, names)) {
                why += " (did you mean " + *meant + "?)";
            }
            return error(why);
        }
        // The timeout has no member pointer, so it has to be dealt with before the checks and the
        // store below, which use one. Both 0 and negative numbers are refused.
        if (known->field == nullptr) {
            automation::Variant seconds(value);
            automation::Converted<double> number_value = seconds.ToDouble();
            if (!seconds.IsNumeric() || !number_value.ok() || *number_value <= 0) {
                return error("timeout must be a number of seconds above 0, not " + value);
            }
            section->timeout = *number_value;
            continue;
        }
        // These checks run while the line number is known, so a bad value is reported at its place
        // in the file and not later during the send.
        if (known->field == &AccountSettings::port) {
            if (std::optional<std::string> problem = PortProblem(value)) return error(*problem);
        }
        if (known->field == &AccountSettings::allow_plain_auth && value != "on" && value != "off") {
            return error("allow-plain-auth must be on or off, not " + value);
        }
        if (known->field == &AccountSettings::syslog && !SyslogFacility(value)) {
            return error(
                "syslog must be on, off or a facility (mail, user, daemon, local0 to "
                "local7), not " +
                value);
        }
        if (known->field == &AccountSettings::auth && !AuthMethodsOfWord(value)) {
            std::string words;
            for (const AuthWord& word : kAuthWords) {
                words += (words.empty() ? "" : ", ") + std::string(word.word);
            }
            return error("auth must be one of " + words + ", not " + value);
        }
        // The flag is for the whole file: a password source in any section sets it, even in an
        // account that is not chosen, since reading the file shows them all.
        if (known->field == &AccountSettings::password_command ||
            known->field == &AccountSettings::password_file ||
            known->field == &AccountSettings::token_command) {
            file.holds_password_source = true;
        }
        // The value is moved away here, so the checks that quote it in their messages have to come
        // before.
        section->*(known->field) = std::move(value);
    }
    return file;
}

// Has three results: a chosen account, an empty outcome when there is no file and none was asked
// for, or an error. The steps go from the path to the link, the opened file, its text and last the
// account, and each refusal ends the search; no other place is tried once a path is picked.
AccountOutcome LoadAccount(const SendOptions& options, const EnvironmentLookup& environment) {
    std::string path;
    // A variable that is set but empty counts as unset. An empty XDG_CONFIG_HOME would otherwise
    // give /tarvex/config at the root.
    if (options.config) {
        path = *options.config;
    } else if (const char* xdg = environment("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != 0) {
        path = std::string(xdg) + "/tarvex/config";
    } else if (const char* home = environment("HOME"); home != nullptr && *home != 0) {
        path = std::string(home) + "/.config/tarvex/config";
    }
    auto refuse = [](std::string why) { return AccountOutcome{std::nullopt, std::move(why)}; };

    // Nothing at the usual place, nor a folder to hold it there (a file named tarvex, say), is
    // no account, unless one is named.
    auto absent = [&](int error) {
        return (error == ENOENT || error == ENOTDIR) && !options.config && !options.account;
    };
    struct stat link_status {};
    // lstat describes the link itself where stat would follow it, and the link's own owner is
    // needed below.
    if (path.empty() || ::lstat(path.c_str(), &link_status) != 0) {
        // errno is kept at once, as later calls may change it. An empty path made no call, so it
        // is given the error of a missing file.
        int error = path.empty() ? ENOENT : errno;
        if (absent(error)) return {};
        if (path.empty()) return refuse("no account file: neither XDG_CONFIG_HOME nor HOME is set");
        return refuse(path + ": " + std::strerror(error));
    }
    bool link = S_ISLNK(link_status.st_mode);
    std::string shown = Shown(path, link);
    // Whoever owns the link decides where it leads.
    if (link && !TrustedOwner(link_status.st_uid)) {
        return refuse(OwnerProblem(path, link_status.st_uid));
    }

    // O_NONBLOCK keeps the open from hanging on a named pipe that has no writer; the test for a
    // regular file comes after. O_CLOEXEC keeps the descriptor out of programs started later.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int error = errno;
        // The lstat can succeed and the open still find nothing, as with a link whose target is
        // gone; at the usual place that also counts as no account.
        if (absent(error)) return {};
        return refuse(shown + ": " + std::strerror(error));
    }
    std::string text;
    struct stat status {};
    // Asking the descriptor, not the path, means the checks hold for the very file that is read,
    // even if the path is replaced in between.
    bool stated = ::fstat(fd, &status) == 0;
    bool usable = stated && S_ISREG(status.st_mode) && TrustedOwner(status.st_uid) &&
                  (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // Reading is skipped for a file that will be refused, and the refusals wait until after the
    // close so that no return leaks the descriptor.
    if (usable) {
        char buffer[65536];
        ssize_t n = 0;
        // Reading goes on until the text is past the limit, so that too large can be told from
        // exactly full: 1048576 bytes pass, one more is refused. At most one buffer is read beyond
        // the limit.
        while (text.size() <= kFileLimit && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
            // A signal interrupted the call before it read anything, so it is simply made again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // This must come first, because the status fields mean nothing when fstat failed.
    if (!stated || !S_ISREG(status.st_mode)) return refuse(shown + ": not a regular file");
    if (!TrustedOwner(status.st_uid)) return refuse(OwnerProblem(shown, status.st_uid));
    // Changed by others, its password-command runs what they wrote.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse(
            shown + ": can be changed by group or others; make it private with chmod 600 " + path);
    }
    if (text.size() > kFileLimit) return refuse(shown + ": larger than 1 MiB");

    auto parsed = ParseAccountFile(text, path);
    if (parsed.index() == 1) return refuse(std::get<1>(parsed));
    AccountFile& file = std::get<0>(parsed);
    // Read by others, it gives the password away.
    if (file.holds_password_source && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return refuse(
            shown +
            ": holds a password-file, password-command or token-command and is open to group or "
            "others; make it private with chmod 600 " +
            path);
    }

    // Starts out as the defaults with an empty name, which is the answer when no account was asked
    // for and the file has none called default.
    ChosenAccount chosen{path, {}, file.defaults};
    std::string name = options.account.value_or("default");
    auto found = file.accounts.find(name);
    if (found == file.accounts.end()) {
        if (!options.account) {
            // This path returns early, so the defaults get their ~ expanded here.
            ExpandHome(chosen.settings, environment);
            return AccountOutcome{std::move(chosen), {}};
        }
        std::string why = path + ": no account " + name;
        std::vector<std::string> names;
        for (const auto& [known, settings] : file.accounts) names.push_back(known);
        if (std::optional<std::string> meant = Suggestion(name, names)) {
            why += " (did you mean " + *meant + "?)";
        }
        return refuse(why);
    }
    chosen.name = name;
    // Works on a copy of the account and fills its gaps from [defaults]: with port 587 in the
    // account, and port 25 and user ann in the defaults, the result is port 587 and user ann.
    AccountSettings settings = found->second;
    for (const Key& key : kKeys) {
        if (key.field != nullptr) Fill(settings.*(key.field), file.defaults.*(key.field));
    }
    // The timeout is a number and its table row has no member, so the loop above passes it by.
    if (!settings.timeout) settings.timeout = file.defaults.timeout;
    // Comes after the merge, so that paths taken from [defaults] are expanded as well.
    ExpandHome(settings, environment);
    chosen.settings = std::move(settings);
    return AccountOutcome{std::move(chosen), {}};
}

namespace {

// The option of the command line that names another server than the account's, or nothing.
// An account without a server is meant for whichever the command line names; one with a
// server and no port is for that server's port 25, as the component sends.
std::optional<std::string> OtherServerOption(const AccountSettings& account,
                                             const SendOptions& given) {
    // Case and outer spaces do not make another server: MAIL.example and mail.example are the same
    // one.
    if (given.content.server && account.server &&
        !content::EqualsCaseless(content::TrimSpaces(*given.content.server),
                                 content::TrimSpaces(*account.server))) {
        return "--server";
    }
    if (given.port && (account.server || account.port)) {
        // As the component reads a port: 587.2 is 587.
        automation::Converted<std::int32_t> asked = automation::Variant(*given.port).ToLong();
        // With a server and no port in the account, --port 587 is compared with 25 and so names
        // another server, while --port 25 does not.
        automation::Converted<std::int32_t> own =
            automation::Variant(account.port.value_or("25")).ToLong();
        // A port that cannot be read as a number counts as different, so the credentials are held
        // back when in doubt.
        if (!asked.ok() || !own.ok() || *asked != *own) return "--port";
    }
    return std::nullopt;
}

// Leaves out what belongs to the account's own server; true when there was any.
bool DropServerBound(AccountSettings& account) {
    // Each value is looked at before it is reset, as the answer decides whether the user is told.
    bool held = false;
    for (std::optional<std::string>* bound :
         {&account.user, &account.password_command, &account.password_file, &account.trust_file,
          &account.allow_plain_auth, &account.token_command}) {
        held = held || bound->has_value();
        bound->reset();
    }
    return held;
}

}  // namespace

// Returns an empty binding when the server is the same or the account has nothing tied to it, and
// then leaves the account alone. An error leaves it alone too; a note means that its credentials
// were removed.
ServerBinding BindToServer(ChosenAccount& account, const SendOptions& given) {
    std::optional<std::string> other = OtherServerOption(account.settings, given);
    if (!other) return {};
    // The removal is tried on a copy, so that the account changes only once the mix is known to be
    // allowed.
    AccountSettings unbound = account.settings;
    if (!DropServerBound(unbound)) return {};
    // Naming the account asks for its credentials outright, so the conflict is an error here,
    // while an account picked by default merely loses them with a note.
    if (given.account) return {"cannot use both " + *other + " and --account", {}};
    account.settings = std::move(unbound);
    std::string place = account.file + (account.name.empty() ? std::string(" [defaults]")
                                                             : " [account " + account.name + "]");
    return {{},
            *other + " names another server than " + place +
                "'s, so its user, password source, trust-file and allow-plain-auth are not used"};
}

// The command line wins everywhere: a setting from the account goes in where the option is still
// unset.
void ApplyAccount(const AccountSettings& account, SendOptions& options) {
    Fill(options.content.server, account.server);
    Fill(options.port, account.port);
    Fill(options.from, account.from);
    Fill(options.from_name, account.from_name);
    Fill(options.user, account.user);
    Fill(options.content.charset, account.charset);
    Fill(options.tls, account.tls);
    Fill(options.trust_file, account.trust_file);
    Fill(options.envelope_from, account.envelope_from);
    // The options hold a list here, so the account's text becomes its single entry, and any
    // reply-to on the command line replaces it rather than being joined by it.
    if (options.reply_to.empty() && account.reply_to) options.reply_to = {*account.reply_to};
    Fill(options.log_file, account.logfile);
    Fill(options.syslog, account.syslog);
    if (!options.timeout_seconds) options.timeout_seconds = account.timeout;
    Fill(options.queue_lifetime, account.queue_lifetime);
    // The account can switch this on but not off: with off in the file, a yes from the command
    // line stands.
    if (account.allow_plain_auth == "on") options.allow_plain_auth = true;
    Fill(options.auth, account.auth);
    // A token source on the command line replaces the account's.
    if (!options.token_env && !options.token_file)
        Fill(options.token_command, account.token_command);
    // A password source on the command line replaces the account's, whichever it is.
    if (!options.password_env && !options.password_file && !options.password_command) {
        // One source at most is passed on, and the file goes before the command when the account
        // has both. With neither, the command stays unset.
        if (account.password_file) {
            options.password_file = account.password_file;
        } else {
            options.password_command = account.password_command;
        }
    }
}

}  // namespace tarvex::host
