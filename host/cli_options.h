#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/exit_status.h"

namespace tarvex::host {

// What makes up the message, shared by `send` and `test`. Values stay texts: the Mailer
// converts them as it converts a script's values.
struct ContentOptions {
    std::optional<std::string> server;
    std::optional<std::string> subject;
    bool html = false;
    std::optional<std::string> body;
    std::optional<std::string> body_file;  // "-": standard input
    std::optional<std::string> files;      // "*"-separated
    // "auto", "iso-8859-1" or "utf-8" in any letter case; nothing: auto.
    std::optional<std::string> charset;
    // Each a file named whole, "*" and all: attachments, and the kind --files gives (inline
    // images with --html).
    std::vector<std::string> attach;
    std::vector<std::string> inline_files;
    std::optional<std::string> text_file;  // the text alternative of an HTML body
    std::vector<std::string> headers;      // "Name: value" each
};

struct SendHooks;

struct SendOptions {
    ContentOptions content;
    std::optional<std::string> port;
    std::optional<std::string> from;
    std::optional<std::string> from_name;
    // Each --to as given: a "*"-separated list, or addresses in the forms of a mail header
    // (`Bob <b@example.org>`, `"Smith, John" <j@example.org>`, comma-separated).
    std::vector<std::string> to;
    std::optional<std::string> to_name;
    // Each in the forms --to takes.
    std::vector<std::string> cc;
    std::vector<std::string> bcc;
    std::vector<std::string> reply_to;
    std::optional<std::string> envelope_from;
    std::optional<std::string> user;
    std::optional<std::string> password_env;
    std::optional<std::string> password_file;
    std::optional<std::string> password_command;  // only from an account
    bool bypass_password = false;
    // TLS: auto, starttls, implicit or off (the words of TlsWords); the server's certificate
    // checked unless no_verify; further trust anchors; the access token's source.
    std::optional<std::string> tls;
    bool no_verify = false;
    std::optional<std::string> trust_file;
    std::optional<std::string> token_env;
    std::optional<std::string> token_file;
    std::optional<std::string> token_command;  // its first line is the token
    // The sign-in mechanism: a word of kAuthWords; nothing leaves it to the component's rule.
    std::optional<std::string> auth;
    // A password or token may go over a connection without TLS to a server that is not on
    // this machine; without it such a send stops before AUTH.
    bool allow_plain_auth = false;
    bool verbose = false;
    bool verbose_time = false;  // --verbose=time: each item with the milliseconds since the start
    std::optional<std::string> log_file;  // a line per send appended to it
    std::optional<std::string> syslog;    // on, off or a facility: the same line to syslog
    bool skip_missing = false;
    bool json = false;
    bool dry_run = false;  // print what would be sent instead of sending it
    // Delivery status notifications where the server offers DSN: Notify, ReturnContent and
    // EnvelopeId as given.
    std::optional<std::string> notify;
    std::optional<std::string> return_content;
    std::optional<std::string> envelope_id;
    std::optional<double> timeout_seconds;
    std::optional<std::string> config;   // the account file, instead of the usual place
    std::optional<std::string> account;  // the account's name
    // A temporary failure keeps the message in the queue for `tarvex queue run` (--queue, or
    // queue = on in the account); queue_lifetime is the account's queue-lifetime.
    bool queue = false;
    std::optional<std::string> queue_lifetime;
    // Set by the fronts built on send (host/send_hooks.h); nothing for `tarvex send` itself.
    std::shared_ptr<SendHooks> hooks;
};

struct TestOptions {
    ContentOptions content;
    std::string folder;
    bool skip_missing = false;
    std::optional<std::string> fixed_date;  // FixedDate
    std::optional<std::string> id_seed;     // IdSeed
};

// `tarvex batch [FILE|-]`: one message per line, each a JSON object of the fields `send`
// takes, over a pool of connections kept open between messages.
struct BatchOptions {
    // The server, the account, the sign-in and TLS options, as `send` takes them; each line
    // gives the message and may name its own account.
    SendOptions base;
    std::string input = "-";
    int connections = 4;
    std::optional<std::string> journal;
};
inline constexpr int kMostConnections = 64;

// The options, or the status to exit with at once: 0 after --help, 64 for bad usage (the
// reason already written to err).
template <typename Options>
using Parsed = std::variant<Options, int>;

// The candidate closest to a mistyped word, when one is close enough to be what was meant.
std::optional<std::string> Suggestion(std::string_view typed,
                                      const std::vector<std::string>& candidates);

// The words of --tls (and of an account's tls) and the Security value each stands for.
struct TlsWord {
    const char* word;
    int security;
};
inline constexpr TlsWord kTlsWords[] = {{"auto", 1}, {"starttls", 2}, {"implicit", 3}, {"off", 0}};
std::optional<int> SecurityOfTlsWord(std::string_view word);

// The words of --auth (and of an account's auth) and the AuthMethods each stands for. auto
// takes whichever the server offers in that order; a token signs in with its own mechanisms.
struct AuthWord {
    const char* word;
    const char* methods;
};
inline constexpr AuthWord kAuthWords[] = {
    {"auto", "SCRAM-SHA-256 SCRAM-SHA-1 PLAIN LOGIN CRAM-MD5 XOAUTH2 OAUTHBEARER"},
    {"scram-sha-256", "SCRAM-SHA-256"},
    {"scram-sha-1", "SCRAM-SHA-1"},
    {"plain", "PLAIN"},
    {"login", "LOGIN"},
    {"cram-md5", "CRAM-MD5"},
    {"xoauth2", "XOAUTH2"},
    {"oauthbearer", "OAUTHBEARER"},
};
std::optional<std::string> AuthMethodsOfWord(std::string_view word);

// A port as the component takes it (a number, rounded), in 1 to 65535; otherwise why not.
std::optional<std::string> PortProblem(const std::string& value);

// args[0] is the subcommand's name. Help goes to out, usage errors to err.
Parsed<SendOptions> ParseSendOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);
Parsed<TestOptions> ParseTestOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);
Parsed<BatchOptions> ParseBatchOptions(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err);
// `probe` takes no options but --help.
std::optional<int> ParseProbeOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

}  // namespace tarvex::host
