/*
 * Starts the send, batch, test and probe commands. Each entry point parses its arguments, returns
 * at once when the parser already settled the exit status, and otherwise runs the command through
 * WithRealIo, which supplies the real terminal, environment and platform. Send and batch also call
 * KeepSecretsOutOfCoreDumps between the two steps, before the command can ask for a secret.
 */
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "host/batch.h"
#include "host/cli_commands.h"
#include "host/commands.h"
#include "host/standard_output.h"
#include "platform/platform.h"

namespace tarvex::host {
namespace {

std::vector<std::string> Arguments(int argc, char** argv) {
    // argv[0] stays in front, so the parsers see the program's name as the first element.
    return std::vector<std::string>(argv, argv + argc);
}

// Runs a command with this process's terminal, environment and machine.
template <typename Run>
int WithRealIo(std::string_view command, Run run) {
    // A reader that goes away must not end the process before it reports.
    std::signal(SIGPIPE, SIG_IGN);
    // The prompt and the terminal test are given standard error, so sending standard output to a
    // file or pipe affects neither.
    TerminalPrompt prompt(STDIN_FILENO, STDERR_FILENO);
    CommandIo io{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1, prompt,
                 [](const char* name) { return std::getenv(name); }};
    int status = run(platform::LinuxPlatform(), io);
    // Callers return what this gives back, which need not be the command's own status.
    return CloseStandardOutput(status, command);
}

}  // namespace

int SendMain(int argc, char** argv) {
    Parsed<SendOptions> parsed = ParseSendOptions(Arguments(argc, argv), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    // Before any password or token is read: no core file or other process is to see them.
    platform::KeepSecretsOutOfCoreDumps();
    return WithRealIo("tarvex send", [&](platform::Platform& platform, CommandIo& io) {
        return RunSend(std::get<SendOptions>(parsed), platform, io);
    });
}

int BatchMain(int argc, char** argv) {
    Parsed<BatchOptions> parsed = ParseBatchOptions(Arguments(argc, argv), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    // Has to stay ahead of WithRealIo, where RunBatch starts its work.
    platform::KeepSecretsOutOfCoreDumps();
    return WithRealIo("tarvex batch", [&](platform::Platform& platform, CommandIo& io) {
        return RunBatch(std::get<BatchOptions>(parsed), platform, io);
    });
}

int TestMain(int argc, char** argv) {
    Parsed<TestOptions> parsed = ParseTestOptions(Arguments(argc, argv), std::cout, std::cerr);
    if (const int* status = std::get_if<int>(&parsed)) return *status;
    return WithRealIo("tarvex test", [&](platform::Platform& platform, CommandIo& io) {
        return RunTest(std::get<TestOptions>(parsed), platform, io);
    });
}

int ProbeMain(int argc, char** argv) {
    // Probe has no options to carry on, so an empty result means go ahead.
    if (std::optional<int> status =
            ParseProbeOptions(Arguments(argc, argv), std::cout, std::cerr)) {
        return *status;
    }
    return WithRealIo("tarvex probe", [](platform::Platform& platform, CommandIo& io) {
        return RunProbe(platform, io);
    });
}

}  // namespace tarvex::host
