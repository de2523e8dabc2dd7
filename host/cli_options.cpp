#include "host/cli_options.h"

#include "automation/variant.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>
#include <string_view>

namespace tarvex::host {
namespace {

constexpr std::string_view kPasswordOption = "--password";

// True for --password and --password=..., but not for --password-env or --password-file.
bool IsPasswordValue(std::string_view arg) {
    if (!arg.starts_with(kPasswordOption)) return false;
    std::string_view rest = arg.substr(kPasswordOption.size());
    return rest.empty() || rest.front() == '=';
}

// An argument as it may be repeated in an error: an unexpected argument may be a secret
// given where it does not belong, so only the name of something that looks like an option
// is shown.
std::string Shown(std::string_view arg) {
    if (arg.starts_with("--")) return std::string(arg.substr(0, arg.find('=')));
    if (arg.starts_with("-") && arg.size() > 1) return std::string(arg.substr(0, 2));
    return "(a value)";
}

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
}

// Parses args (args[0] the subcommand's name) and returns the exit status when the
// program is to stop: help, or bad usage.
std::optional<int> Parse(CLI::App& app, const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err) {
    const std::string& name = app.get_name();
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
    if (!reversed.empty()) reversed.pop_back();
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return kExitSuccess;
    } catch (const CLI::ExtrasError& e) {
        err << name << ": unexpected arguments:";
        for (const std::string& extra : app.remaining()) err << ' ' << Shown(extra);
        err << "\nRun with --help for the options.\n";
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        err << name << ": " << e.what() << "\nRun with --help for the options.\n";
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace

Parsed<SendOptions> ParseSendOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    CLI::App app{
        "Sends one message through an SMTP server and exits 0 when the server accepted it,\n"
        "1 when the send failed (the reason on standard error), 2 for bad usage.\n"
        "The password comes from --password-env or --password-file, or, with --user on a\n"
        "terminal, from a prompt; never from the command line.",
        "tarvex send"};
    SendOptions options;
    AddServer(app, options.content);
    // Any number the component itself takes as a port (587.5 rounds to 588); a word or a
    // number past 32 bits would be dropped silently there and the send would go to port 25.
    app.add_option("--port", options.port, "Port of the server (default 25)")
        ->type_name("PORT")
        ->check(CLI::Validator(
            [](const std::string& value) {
                automation::Variant port(value);
                return port.IsNumeric() && port.ToLong().ok()
                           ? std::string()
                           : "the port must be a number that fits in 32 bits";
            },
            ""));
    app.add_option("--from", options.from, "Sender's address")->type_name("ADDRESS");
    app.add_option("--from-name", options.from_name, "Sender's name")->type_name("TEXT");
    app.add_option("--to", options.to, "Recipients' addresses, \"*\"-separated")->type_name("LIST");
    app.add_option("--to-name", options.to_name, "Recipients' names for the To line")
        ->type_name("TEXT");
    app.add_option("--user", options.user,
                   "Logon name, when it is not the part of --from before the @")
        ->type_name("NAME");
    app.add_option("--password-env", options.password_env,
                   "Take the password from the environment variable VAR")
        ->type_name("VAR");
    app.add_option("--password-file", options.password_file,
                   "Take the password from the first line of FILE")
        ->type_name("FILE")
        ->excludes("--password-env");
    app.add_flag("--bypass-password", options.bypass_password,
                 "Do not log on, even when the server offers it");
    app.add_flag("--html", options.content.html,
                 "The body is HTML; --files become inline images referenced by name");
    AddMessage(app, options.content);
    app.add_flag("--verbose", options.verbose,
                 "Write the SMTP traffic to standard error, credentials masked");
    app.add_option("--timeout", options.timeout_seconds,
                   "Abandon a send that has no outcome after SECONDS (default 300)")
        ->type_name("SECONDS")
        ->check(CLI::Validator(
            [](std::string& value) -> std::string {
                double seconds = 0;
                if (CLI::detail::lexical_cast(value, seconds) && seconds > 0) return {};
                return "a number of seconds above 0 is needed, not " + value;
            },
            ""));
    if (std::optional<int> status = Parse(app, args, out, err)) return *status;
    return options;
}

Parsed<TestOptions> ParseTestOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) {
    CLI::App app{
        "Writes the HTML message that would be sent to TestEmail.eml in a folder, with fixed\n"
        "From and To lines, instead of sending it. The message is always HTML.\n"
        "Exits 0 when the file is written, 1 when it is not (the reason on standard error).",
        "tarvex test"};
    TestOptions options;
    app.add_option("--folder", options.folder, "Existing folder to write TestEmail.eml into")
        ->type_name("DIR")
        ->required();
    AddServer(app, options.content);
    app.add_flag("--html", options.content.html, "Accepted for symmetry with send");
    AddMessage(app, options.content);
    if (std::optional<int> status = Parse(app, args, out, err)) return *status;
    options.content.html = true;
    return options;
}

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
