#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
};

struct SendOptions {
    ContentOptions content;
    std::optional<std::string> port;
    std::optional<std::string> from;
    std::optional<std::string> from_name;
    std::optional<std::string> to;
    std::optional<std::string> to_name;
    std::optional<std::string> user;
    std::optional<std::string> password_env;
    std::optional<std::string> password_file;
    bool bypass_password = false;
    bool verbose = false;
    double timeout_seconds = 300;
};

struct TestOptions {
    ContentOptions content;
    std::string folder;
};

// The options, or the status to exit with at once: 0 after --help, 2 for bad usage (the
// reason already written to err).
template <typename Options>
using Parsed = std::variant<Options, int>;

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// args[0] is the subcommand's name. Help goes to out, usage errors to err.
Parsed<SendOptions> ParseSendOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);
Parsed<TestOptions> ParseTestOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);
// `probe` takes no options but --help.
std::optional<int> ParseProbeOptions(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err);

}  // namespace tarvex::host
