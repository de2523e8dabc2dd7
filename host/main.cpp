#include <iostream>
#include <string_view>

#include "host/cli_options.h"
#include "host/commands.h"
#include "host/exit_status.h"
#include "host/shown_text.h"
#include "host/version.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarvex <command> [options]\n"
    "\n"
    "Commands:\n"
    "  send      send a message through an SMTP server\n"
    "  test      write the HTML message to TestEmail.eml in a folder instead of sending\n"
    "  serve     the automation server: JSON-RPC over standard input and output\n"
    "  probe     print the connection probes\n"
    "  typelib   print the type library in IDL form\n"
    "\n"
    "  tarvex <command> --help   the options of a command\n"
    "  tarvex --version, -V      the version\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--version" || command == "-V") {
        std::cout << "tarvex " << tarvex::host::Version() << "\n";
        return 0;
    }
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage << tarvex::host::kExitStatusHelp;
        return 0;
    }
    if (command == "send") return tarvex::host::SendMain(argc - 1, argv + 1);
    if (command == "test") return tarvex::host::TestMain(argc - 1, argv + 1);
    if (command == "serve") return tarvex::host::ServeMain(argc - 1, argv + 1);
    if (command == "probe") return tarvex::host::ProbeMain(argc - 1, argv + 1);
    if (command == "typelib") return tarvex::host::TypelibMain(argc - 1, argv + 1);
    if (command.empty()) {
        std::cerr << "tarvex: a command is needed\n\n" << kUsage;
        return tarvex::host::kExitUsage;
    }
    std::cerr << "tarvex: unknown command " << tarvex::host::Escaped(command) << "\n";
    if (std::optional<std::string> meant = tarvex::host::Suggestion(
            command, {"send", "test", "serve", "probe", "typelib", "--version", "--help"})) {
        std::cerr << "tarvex: did you mean " << *meant << "?\n";
    }
    std::cerr << "\n" << kUsage;
    return tarvex::host::kExitUsage;
}
