#include <cstdlib>
#include <iostream>
#include <new>
#include <string_view>

#include "host/cli_options.h"
#include "host/commands.h"
#include "host/exit_status.h"
#include "host/shown_text.h"
#include "host/version.h"
#include "platform/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_ASAN 1
#endif

#if !defined(TARVEX_ASAN)
// The program's own allocation, and only the program's: a library must not replace its user's
// operator new. Every large block (a body, a prepared part, a copy of either on its way to the
// wire or to a client) is asked to fault in huge pages: with transparent huge pages in "madvise"
// mode a fresh block of megabytes otherwise costs a page fault for every 4 KiB it is first written
// in, which is most of what copying it costs. The sanitizer's own allocator is left alone.
void* operator new(std::size_t size) {
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size)) {
            tarvex::platform::PreferLargePages(block, size);
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
#endif

namespace {

constexpr const char* kUsage =
    "Usage: tarvex <command> [options]\n"
    "\n"
    "Commands:\n"
    "  send      send a message through an SMTP server\n"
    "  batch     send one message per JSON line over connections kept open\n"
    "  test      write the HTML message to TestEmail.eml in a folder instead of sending\n"
    "  serve     the automation server: JSON-RPC over standard input and output\n"
    "  probe     print the connection probes\n"
    "  typelib   print the type library in IDL form\n"
    "  sendmail  read a whole message from standard input and send it, as sendmail does\n"
    "            (also the program's behaviour when it is run under the name sendmail)\n"
    "  queue     list, run or remove the messages kept for a later try\n"
    "\n"
    "  tarvex <command> --help   the options of a command\n"
    "  tarvex --version, -V      the version\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
    // Run as sendmail (a link of that name), it is the sendmail front whatever follows.
    std::string_view name = argc > 0 ? argv[0] : "";
    if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    if (name == "sendmail") return tarvex::host::SendmailMain(argc, argv);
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
    if (command == "batch") return tarvex::host::BatchMain(argc - 1, argv + 1);
    if (command == "test") return tarvex::host::TestMain(argc - 1, argv + 1);
    if (command == "serve") return tarvex::host::ServeMain(argc - 1, argv + 1);
    if (command == "probe") return tarvex::host::ProbeMain(argc - 1, argv + 1);
    if (command == "typelib") return tarvex::host::TypelibMain(argc - 1, argv + 1);
    if (command == "sendmail") return tarvex::host::SendmailMain(argc - 1, argv + 1);
    if (command == "queue") return tarvex::host::QueueMain(argc - 1, argv + 1);
    if (command.empty()) {
        std::cerr << "tarvex: a command is needed\n\n" << kUsage;
        return tarvex::host::kExitUsage;
    }
    std::cerr << "tarvex: unknown command " << tarvex::host::Escaped(command) << "\n";
    if (std::optional<std::string> meant =
            tarvex::host::Suggestion(command, {"send", "batch", "test", "serve", "probe", "typelib",
                                               "sendmail", "queue", "--version", "--help"})) {
        std::cerr << "tarvex: did you mean " << *meant << "?\n";
    }
    std::cerr << "\n" << kUsage;
    return tarvex::host::kExitUsage;
}
