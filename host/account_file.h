#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host/cli_options.h"
#include "host/password_source.h"

namespace tarvex::host {

// One account's settings as the file gives them (a [defaults] section's under it), each a
// text as an option would be.
struct AccountSettings {
    std::optional<std::string> server, port, from, from_name, user, tls, trust_file, charset,
        password_command, password_file, queue, queue_lifetime, allow_plain_auth, reply_to,
        envelope_from, logfile, syslog, auth, token_command;
    std::optional<double> timeout;
};

// A parsed account file.
struct AccountFile {
    AccountSettings defaults;
    std::map<std::string, AccountSettings> accounts;  // by name
    bool holds_password_source = false;
};

// The file's text parsed; the error names the file and the line ("config:7: ...").
std::variant<AccountFile, std::string> ParseAccountFile(std::string_view text,
                                                        const std::string& file_name);

// The account a send uses, with where it came from for messages.
struct ChosenAccount {
    std::string file;
    std::string name;  // empty: no account, only [defaults]
    AccountSettings settings;
};

// What LoadAccount found: an account, none (no file at the usual place and none asked
// for), or why the file cannot be used (exit 78).
struct AccountOutcome {
    std::optional<ChosenAccount> account;
    std::string error;
    bool ok() const { return error.empty(); }
};

// The file from --config, else $XDG_CONFIG_HOME/tarvex/config, else ~/.config/tarvex/config;
// the account from --account, else the one named "default" when there is one. Since a file
// names commands to run, it is refused unless it belongs to the user or to root and nobody
// else can change it; one that holds a password source, also when anybody else can read it.
// A symbolic link is followed only to a file that passes the same test.
AccountOutcome LoadAccount(const SendOptions& options, const EnvironmentLookup& environment);

// What an account's credentials may reach: its own server and port alone (an account without
// a server is for any). When the command line names another (given: the options as typed), the
// account's user, password source, trust file and allow-plain-auth are left out of the send, with a
// note that says so; when the account was also named with --account, the mix is refused as bad
// usage instead.
struct ServerBinding {
    std::string error;  // "cannot use both --server and --account"
    std::string note;
};
ServerBinding BindToServer(ChosenAccount& account, const SendOptions& given);

// Fills what the command line left unset from the account.
void ApplyAccount(const AccountSettings& account, SendOptions& options);

}  // namespace tarvex::host
