#include "host/cli_options.h"

#include "automation/variant.h"
#include "host/send_log.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <string_view>

namespace tarvex::host {
namespace {

constexpr std::string_view kPasswordOption = "--password";

// True for --password and --password=..., but not for --password-env or --password-file.
bool IsPasswordValue(std::string_view arg) {
    // What follows the ten characters of the name decides: "--password=x" leaves "=x" and matches,
    // "--password-env" leaves "-env" and does not.
    if (!arg.starts_with(kPasswordOption)) return false;
    std::string_view rest = arg.substr(kPasswordOption.size());
    return rest.empty() || rest.front() == '=';
}

// An argument as it may be repeated in an error: an unexpected argument may be a secret
// given where it does not belong, so only the name of something that looks like an option
// is shown.
std::string Shown(std::string_view arg) {
    // Without a '=' the whole argument is kept, so "--tokn=abc" and "--tokn" both show as
    // "--tokn".
    if (arg.starts_with("--")) return std::string(arg.substr(0, arg.find('=')));
    // A short option may have its value attached: "-psecret" shows as "-p". A lone "-" is a value
    // and falls through.
    if (arg.starts_with("-") && arg.size() > 1) return std::string(arg.substr(0, 2));
    return "(a value)";
}

// The app keeps a reference to content, so content must outlive the parse; the same holds for
// AddMessage.
void AddServer(CLI::App& app, ContentOptions& content) {
    app.add_option("--server", content.server, "SMTP server: a dotted address or a host name")
        ->type_name("HOST");
}

void AddMessage(CLI::App& app, ContentOptions& content) {
    app.add_option("--subject", content.subject, "Subject line")->type_name("TEXT");
    app.add_option("--body", content.body, "Body text")->type_name("TEXT");
    app.add_option("--body-file", content.body_file,
                   "Read the body from FILE (UTF-8); - reads standard input")
        ->type_name("FILE")
        ->excludes("--body");
    app.add_option("--files", content.files,
                   "Files, \"*\"-separated: inline images with --html, attachments otherwise")
        ->type_name("LIST");
    app.add_option("--charset", content.charset,
                   "How the texts are written: iso-8859-1 (as Windows-1252), utf-8, or auto "
                   "(default): iso-8859-1 when every text and address is ASCII, else utf-8; "
                   "a body or file name that is not UTF-8 is read as Windows-1252 and kept "
                   "in it")
        ->type_name("CHARSET")
        ->check(CLI::IsMember({"auto", "iso-8859-1", "utf-8"}, CLI::ignore_case));
    app.add_option("--attach", content.attach,
                   "Attach FILE (its name may hold \"*\"); beside inline images with --html; "
                   "may be repeated")
        ->type_name("FILE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--inline", content.inline_files,
                   "With --html, an inline image FILE referenced by name (its name may hold "
                   "\"*\"); may be repeated")
        ->type_name("FILE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--text-file", content.text_file,
                   "With --html, the plain-text alternative from FILE (UTF-8) in place of the "
                   "fixed notice")
        ->type_name("FILE");
    app.add_option("--header", content.headers,
                   "Add the header line 'Name: value' (not one the message writes itself, such "
                   "as From, To, Cc, Subject, Date or Content-*); may be repeated")
        ->type_name("LINE")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

// The option names an app knows, for suggestions.
std::vector<std::string> OptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // CLI11 returns long names without their dashes; they are put back so that the names
        // compare directly with what the user typed.
        for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
    return names;
}

// Parses args (args[0] the subcommand's name) and returns the exit status when the
// program is to stop: help, or bad usage.
std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) {
    const std::string& name = app.get_name();
    // The search starts after the subcommand's name, and the offset of 0 for empty args keeps it
    // from stepping past the end. It looks at each argument regardless of position, so "--subject
    // --password" is refused as well. It runs before CLI11 sees anything, and the message below
    // does not repeat the argument.
    auto value = std::find_if(args.begin() + (args.empty() ? 0 : 1), args.end(),
                              [](const std::string& arg) { return IsPasswordValue(arg); });
    if (value != args.end()) {
        err << name
            << ": a password is never taken from the command line, where other users and the "
               "shell history can read it.\nUse --password-env VAR or --password-file FILE; "
               "with --user on a terminal, you are asked for it.\n";
        return kExitUsage;
    }
    // CLI11 wants the arguments after the program name, last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // Reversing put the subcommand's name last: send --to a becomes a, --to, send, and dropping
    // the end leaves a, --to.
    if (!reversed.empty()) reversed.pop_back();
    try {
        // CallForHelp and ExtrasError both derive from ParseError, so their handlers must stay
        // ahead of the general one, or help would end as bad usage.
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return kExitSuccess;
    } catch (const CLI::ExtrasError& e) {
        err << name << ": unexpected arguments:";
        std::vector<std::string> extras = app.remaining();
        for (const std::string& extra : extras) err << ' ' << Shown(extra);
        err << "\n";
        std::vector<std::string> known = OptionNames(app);
        for (const std::string& extra : extras) {
            // Suggestions are for long options; short ones and stray values are listed above and
            // nothing more.
            if (!extra.starts_with("--")) continue;
            // The value is cut off before comparing, so its length does not count as edits:
            // "--subjct=Hi" is compared as "--subjct", one edit from "--subject".
            std::string typed = Shown(extra);
            if (std::optional<std::string> meant = Suggestion(typed, known)) {
                err << name << ": " << typed << ": did you mean " << *meant << "?\n";
            }
        }
        err << "Run with --help for the options.\n";
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        err << name << ": " << e.what() << "\nRun with --help for the options.\n";
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace

// Looks for the smallest edit distance first and falls back to a unique prefix only when nothing
// is near enough. For an option name the leading dashes count towards its length.
std::optional<std::string> Suggestion(std::string_view typed,
                                      const std::vector<std::string>& candidates) {
    // Edits, with two neighbours swapped counting as one: "sned" is one away from "send".
    auto distance = [](std::string_view a, std::string_view b) {
        // d[i][j] is the number of edits that turn the first i characters of a into the first j of
        // b; the extra row and column stand for the empty prefix.
        std::vector<std::vector<std::size_t>> d(a.size() + 1,
                                                std::vector<std::size_t>(b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
                // The three choices are dropping a character of a, inserting one of b, and
                // replacing one, which is free when the two are equal.
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                // The last two characters are each other's mirror: for "sned" and "send" at i = j
                // = 3, "ne" meets "en", so the cost is d[1][1] + 1 = 1 where two replacements
                // would cost 2. The test on i and j keeps the indexes from going below zero.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        return d[a.size()][b.size()];
    };
    // Short words need a near match, or everything would suggest everything.
    std::size_t allowed = std::max<std::size_t>(1, std::min<std::size_t>(3, typed.size() / 3));
    std::optional<std::string> best;
    // Starting one above the limit lets the strict comparison below accept distances up to the
    // limit. On a tie the earlier candidate stays.
    std::size_t best_distance = allowed + 1;
    for (const std::string& candidate : candidates) {
        std::size_t found = distance(typed, candidate);
        if (found < best_distance) {
            best_distance = found;
            best = candidate;
        }
    }
    // A prefix of exactly one option is also what was meant: --verb for --verbose.
    if (!best && typed.size() >= 3) {
        for (const std::string& candidate : candidates) {
            if (!candidate.starts_with(typed)) continue;
            // A second match makes the prefix ambiguous, and no guess is given: "--token" begins
            // both --token-env and --token-file.
            if (best) return std::nullopt;
            best = candidate;
        }
    }
    return best;
}

// The match is exact, case included. "off" gives 0, so callers must test whether a value is
// present, not whether it is nonzero.
std::optional<int> SecurityOfTlsWord(std::string_view word) {
    for (const TlsWord& known : kTlsWords) {
        if (word == known.word) return known.security;
    }
    return std::nullopt;
}

std::optional<std::string> AuthMethodsOfWord(std::string_view word) {
    for (const AuthWord& known : kAuthWords) {
        if (word == known.word) return std::string(known.methods);
    }
    return std::nullopt;
}

// An empty result means the port is acceptable. The range is tested on the converted number, so
// 587.5 is judged as 588; a word, a failed conversion, 0 and 65536 all end in the same message.
// The text itself is not changed.
std::optional<std::string> PortProblem(const std::string& value) {
    automation::Variant port(value);
    if (port.IsNumeric()) {
        automation::Converted<std::int32_t> number = port.ToLong();
        if (number.ok() && *number >= 1 && *number <= 65535) return std::nullopt;
    }
    return "the port must be a number from 1 to 65535, not " + value;
}

// How a send signs in and secures its connection: send and batch take the same options.
static void AddSignIn(CLI::App& app, SendOptions& options, std::string_view user_help) {
    app.add_option("--user", options.user, std::string(user_help))->type_name("NAME");
    app.add_option("--password-env", options.password_env,
                   "Take the password from the environment variable VAR")
        ->type_name("VAR");
    app.add_option("--password-file", options.password_file,
                   "Take the password from the first line of FILE")
        ->type_name("FILE")
        ->excludes("--password-env");
    app.add_option("--tls", options.tls,
                   "auto (default): STARTTLS when offered, TLS at once on port 465;\n"
                   "starttls: STARTTLS required; implicit: TLS from the first byte; off: none")
        ->type_name("MODE")
        ->check(CLI::IsMember({"auto", "starttls", "implicit", "off"}));
    app.add_flag("--no-verify", options.no_verify,
                 "Accept the server's certificate without checking it or its name");
    app.add_option("--trust-file", options.trust_file,
                   "Trust the certificate authorities in the PEM FILE too")
        ->type_name("FILE");
    app.add_flag("--allow-plain-auth", options.allow_plain_auth,
                 "Send the password or token even without TLS, to a server you trust on the "
                 "network between (without it such a send stops before AUTH, exit 77; a server "
                 "on this machine's loopback address needs no leave)");
    app.add_option("--token-env", options.token_env,
                   "Sign in with the OAuth 2.0 access token in the environment variable VAR")
        ->type_name("VAR");
    app.add_option("--token-file", options.token_file,
                   "Sign in with the access token on the first line of FILE")
        ->type_name("FILE")
        ->excludes("--token-env");
    app.add_option("--token-command", options.token_command,
                   "Sign in with the access token on the first line that the shell command CMD "
                   "writes (within --timeout or 30 seconds)")
        ->type_name("CMD")
        ->excludes("--token-env")
        ->excludes("--token-file");
    std::vector<std::string> auth_words;
    for (const AuthWord& known : kAuthWords) auth_words.emplace_back(known.word);
    app.add_option("--auth", options.auth,
                   "Sign-in mechanism: auto (SCRAM-SHA-256, SCRAM-SHA-1, PLAIN, LOGIN, CRAM-MD5,\n"
                   "whichever the server offers first), scram-sha-256, scram-sha-1, plain,\n"
                   "login, cram-md5, xoauth2 or oauthbearer. Default: LOGIN or PLAIN where\n"
                   "offered, else the strongest mechanism offered")
        ->type_name("MECHANISM")
        ->check(CLI::IsMember(auth_words));
}

Parsed<SendOptions> ParseSendOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    CLI::App app{
        "Sends one message through an SMTP server and exits 0 when the server accepted it;\n"
        "otherwise the reason is on standard error and the exit status says what failed.\n"
        "The password comes from --password-env or --password-file, from the account's\n"
        "password-file or password-command, or, with --user on a terminal, from a prompt;\n"
        "never from the command line, and so does an access token (--token-env, --token-file,\n"
        "--token-command).\n"
        "Without TLS either goes only to a loopback address, unless --allow-plain-auth.\n"
        "Options given here override the account's; an account's user, password and trust-file\n"
        "go to its own server and port alone.",
        "tarvex send"};
    SendOptions options;
    AddServer(app, options.content);
    // Any number the component itself takes as a port (587.5 rounds to 588); a word or a
    // number past 32 bits would be dropped silently there and the send would go to port 25.
    app.add_option("--port", options.port, "Port of the server, 1 to 65535 (default 25)")
        ->type_name("PORT")
        ->check(CLI::Validator(
            [](const std::string& value) { return PortProblem(value).value_or(std::string()); },
            ""));
    app.add_option("--from", options.from, "Sender's address")->type_name("ADDRESS");
    app.add_option("--from-name", options.from_name, "Sender's name")->type_name("TEXT");
    app.add_option("--to", options.to,
                   "Recipients: \"*\"-separated addresses, or `Name <address>` forms, "
                   "comma-separated; may be repeated")
        ->type_name("LIST")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--to-name", options.to_name, "Recipients' names for the To line")
        ->type_name("TEXT");
    app.add_option("--cc", options.cc,
                   "Copy recipients, named on the Cc line, in the forms of --to; may be repeated")
        ->type_name("LIST")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--bcc", options.bcc,
                   "Blind copy recipients, named in no header, in the forms of --to; may be "
                   "repeated")
        ->type_name("LIST")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--reply-to", options.reply_to,
                   "Where replies go (the Reply-To line), in the forms of --to; may be repeated")
        ->type_name("LIST")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--envelope-from", options.envelope_from,
                   "The address for MAIL FROM, where bounces go (default: --from)")
        ->type_name("ADDRESS");
    AddSignIn(app, options, "Logon name, when it is not the part of --from before the @");
    app.add_flag("--bypass-password", options.bypass_password,
                 "Do not log on, even when the server offers it");
    app.add_flag("--html", options.content.html,
                 "The body is HTML; --files become inline images referenced by name");
    AddMessage(app, options.content);
    std::string verbose;
    app.add_flag("--verbose", verbose,
                 "Write the SMTP traffic to standard error, one line an item, credentials "
                 "masked; --verbose=time puts the milliseconds since the send began before each")
        ->check(CLI::Validator(
            [](const std::string& value) -> std::string {
                if (value == "true" || value == "time") return {};
                return "--verbose takes no value or =time, not " + value;
            },
            ""));
    app.add_option("--log", options.log_file,
                   "Append one line about the send to FILE: time, account, server, port, TLS, "
                   "sign-in mechanism, sender, recipients, size, the server's reply or the "
                   "failure, exit status; never a secret")
        ->type_name("FILE");
    std::string syslog;
    app.add_flag("--syslog", syslog,
                 "Write the same line to syslog: --syslog (facility mail) or "
                 "--syslog=FACILITY (mail, user, daemon, local0 to local7, or off)")
        ->check(CLI::Validator(
            [](const std::string& value) -> std::string {
                if (value == "true" || SyslogFacility(value)) return {};
                return "use on, off, mail, user, daemon or local0 to local7, not " + value;
            },
            ""));
    app.add_flag("--skip-missing", options.skip_missing,
                 "Leave out, with a warning, a listed file that is missing or unreadable");
    app.add_flag("--json", options.json,
                 "When the send ends, write its outcome as one JSON object to standard output");
    app.add_flag("--dry-run", options.dry_run,
                 "Connect to nothing: write the envelope (MAIL FROM and RCPT TO lines), a blank "
                 "line and the message as the server would receive it to standard output")
        ->excludes("--json");
    app.add_option("--notify", options.notify,
                   "Ask for delivery status notifications where the server offers DSN: never, "
                   "or a comma list of success, failure and delay")
        ->type_name("LIST");
    app.add_option("--return-content", options.return_content,
                   "What a failure notification returns of the message: full or headers")
        ->type_name("WHAT")
        ->check(CLI::IsMember({"full", "headers"}));
    app.add_option("--envelope-id", options.envelope_id,
                   "An identifier the notifications carry back (printable ASCII, at most 100 "
                   "characters once encoded)")
        ->type_name("ID");
    app.add_option("--config", options.config,
                   "The account file (default $XDG_CONFIG_HOME/tarvex/config, else "
                   "~/.config/tarvex/config)")
        ->type_name("FILE");
    app.add_option("--account", options.account,
                   "Take settings from the account NAME (default: the account named default)")
        ->type_name("NAME");
    app.add_flag("--queue", options.queue,
                 "When the send fails for now (a 4xx reply, no connection, a time-out), keep "
                 "the message in the queue and exit 0; `tarvex queue run` sends it later");
    app.add_option("--timeout", options.timeout_seconds,
                   "Allow each wait of the send (the connect, every reply, the server taking data) "
                   "SECONDS, rounded up (default: the component's own limits)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                double seconds = 0;
                if (CLI::detail::lexical_cast(value, seconds) && seconds > 0) return {};
                return "a number of seconds above 0 is needed, not " + value;
            },
            ""));
    app.footer(kExitStatusHelp);
    if (std::optional<int> status = Parse(app, args, out, err)) return *status;
    options.verbose = !verbose.empty();
    options.verbose_time = verbose == "time";
    if (!syslog.empty()) options.syslog = syslog == "true" ? "on" : syslog;
    return options;
}

Parsed<TestOptions> ParseTestOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    CLI::App app{
        "Writes the HTML message that would be sent to TestEmail.eml in a folder, with fixed\n"
        "From and To lines, instead of sending it. The message is always HTML.\n"
        "Exits 0 when the file is written, 73 when it cannot be (the reason on standard error).",
        "tarvex test"};
    TestOptions options;
    // Being required, this can be a plain string: leaving it out makes CLI11 throw, and Parse
    // returns the usage status.
    app.add_option("--folder", options.folder, "Existing folder to write TestEmail.eml into")
        ->type_name("DIR")
        ->required();
    AddServer(app, options.content);
    app.add_flag("--html", options.content.html, "Accepted for symmetry with send");
    AddMessage(app, options.content);
    app.add_flag("--skip-missing", options.skip_missing,
                 "Leave out, with a warning, a listed file that is missing or unreadable");
    // The date is taken as text and not checked here, so a malformed one passes this parser.
    app.add_option("--fixed-date", options.fixed_date,
                   "Write this instant on the Date line instead of the clock's: RFC 5322 "
                   "(\"Tue, 22 Dec 2026 09:00:00 +0000\") or ISO 8601 (\"2026-12-22T09:00:00Z\")")
        ->type_name("DATE");
    app.add_option("--id-seed", options.id_seed,
                   "Derive the Message-ID and Content-IDs from TEXT, so that the same seed "
                   "writes the same file")
        ->type_name("TEXT");
    app.footer(kExitStatusHelp);
    if (std::optional<int> status = Parse(app, args, out, err)) return *status;
    // Set after parsing so that it holds whatever was given: CLI11 also accepts "--html=false",
    // which would overwrite a value set earlier.
    options.content.html = true;
    return options;
}

Parsed<BatchOptions> ParseBatchOptions(const std::vector<std::string>& args, std::ostream& out,
                                       std::ostream& err) {
    CLI::App app{
        "Sends one message per line of FILE (- or none: standard input), each line a JSON\n"
        "object: from, from_name, to (a text or a list), to_name, subject, body or body_file,\n"
        "html, files (a text or a list), charset, account. The messages go out over a pool of\n"
        "connections, each kept open and signed in between them; with PIPELINING, up to 32\n"
        "go one behind the other on each. One JSON line per message goes to standard output\n"
        "as it ends: line, success, exit_code, reply, message_id, recipients, attempts,\n"
        "error. A line that is no message is reported and passed over.\n"
        "With --journal, every message the server took is recorded, so that running the same\n"
        "batch again sends only the rest. A temporary failure is tried once more. Ctrl-C\n"
        "begins no further line and lets those under way finish (exit 75). Exits 0 when\n"
        "every message was sent, else with the status of the first that was not.",
        "tarvex batch"};
    BatchOptions options;
    SendOptions& base = options.base;
    app.add_option("file", options.input, "The lines to send (default -: standard input)")
        ->type_name("FILE");
    app.add_option("--connections", options.connections, "Connections at once, 1 to 64 (default 4)")
        ->type_name("N")
        ->check(CLI::Range(1, kMostConnections));
    app.add_option("--journal", options.journal,
                   "Record each line the server took in FILE, and pass over those it holds")
        ->type_name("FILE");
    AddServer(app, base.content);
    app.add_option("--port", base.port, "Port of the server, 1 to 65535 (default 25)")
        ->type_name("PORT")
        ->check(CLI::Validator(
            [](const std::string& value) { return PortProblem(value).value_or(std::string()); },
            ""));
    app.add_option("--from", base.from, "Sender's address, where a line gives none")
        ->type_name("ADDRESS");
    AddSignIn(app, base, "Logon name, when it is not the part of the sender before the @");
    app.add_option("--config", base.config, "The account file, instead of the usual place")
        ->type_name("FILE");
    app.add_option("--account", base.account,
                   "Take settings from the account NAME, where a line names none")
        ->type_name("NAME");
    app.add_option("--timeout", base.timeout_seconds,
                   "Allow each wait of a send SECONDS, rounded up (default: the component's "
                   "own limits)")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    app.footer(kExitStatusHelp);
    if (std::optional<int> status = Parse(app, args, out, err)) return *status;
    return options;
}

// The app has no options but CLI11's own --help, so any other argument is reported as unexpected
// and ends with the usage status.
std::optional<int> ParseProbeOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    CLI::App app{
        "Prints the two connection probes, one per line: online=true|false (a network\n"
        "interface other than loopback is up) and proxy=true|false (all_proxy or ALL_PROXY\n"
        "is set). A send refuses when offline or behind a proxy.",
        "tarvex probe"};
    return Parse(app, args, out, err);
}

}  // namespace tarvex::host
