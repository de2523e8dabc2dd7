/*
 * Holds the entry points of two subcommands: one takes a request size limit and hands over to
 * Serve, the other prints the type library. Both parse through the same helper and return its
 * status at once when it reports that nothing is left to do.
 */
#include <CLI/CLI.hpp>
#include <iostream>

#include "host/commands.h"
#include "host/exit_status.h"
#include "host/serve.h"
#include "host/standard_output.h"
#include "host/typelib_text.h"
#include "platform/secrets.h"

namespace tarvex::host {
namespace {

// CLI11's own exit codes are its own; this program exits 0 for help and 64 (EX_USAGE) for bad
// usage.
int Parse(CLI::App& app, int argc, char** argv, bool& done) {
    // Set before parsing so that the exception path leaves it true. CLI11 throws for --help as
    // well; exit() prints the text and gives 0 for it, and other results become kExitUsage.
    done = true;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kExitUsage;
    }
    done = false;
    return 0;
}

}  // namespace

int ServeMain(int argc, char** argv) {
    CLI::App app{
        "The automation server: one client talks JSON-RPC 2.0 over standard input and output,\n"
        "one message per line. Methods: create {\"progid\":\"Tarvex.Mailer\"}, get, put, call,\n"
        "release, typelib. Objects' events arrive as \"event\" notifications. When standard\n"
        "input ends, a send under way finishes (bounded by its time-outs) and its events are\n"
        "written; then every object is released and the server exits with status 0.",
        "tarvex serve"};
    ServeOptions options;
    // The check turns 0 away, so a limit given by the user is positive when Serve gets it.
    app.add_option("--max-request-bytes", options.max_request_bytes,
                   "Longest request line accepted, line end not counted; a longer one is "
                   "refused with an error")
        ->default_val(options.max_request_bytes)
        ->check(CLI::PositiveNumber);
    bool done = false;
    int status = Parse(app, argc, argv, done);
    if (done) return status;
    // A client may put a password or a token: no core file or other process is to see it.
    platform::KeepSecretsOutOfCoreDumps();
    return Serve(options);
}

int TypelibMain(int argc, char** argv) {
    CLI::App app{
        "Prints the type library Tarvex in IDL form: the library, the class Mailer with its\n"
        "program id, the interface _Mailer and the event interface __Mailer with every\n"
        "member's DISPID, arguments and help string. The serve method \"typelib\" returns\n"
        "the same as JSON.",
        "tarvex typelib"};
    bool done = false;
    int status = Parse(app, argc, argv, done);
    if (done) return status;
    std::cout << TypeLibraryIdl();
    // Comes last because it closes standard output. Text still buffered is written there, so a
    // full disk turns success into a failing status.
    return CloseStandardOutput(kExitSuccess, "tarvex typelib");
}

}  // namespace tarvex::host
