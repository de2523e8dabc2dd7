#pragma once

namespace tarvex::host {

// Each subcommand parses its own options; argv[0] is the subcommand's name.
int ServeMain(int argc, char** argv);
int TypelibMain(int argc, char** argv);
int SendMain(int argc, char** argv);
int BatchMain(int argc, char** argv);
int TestMain(int argc, char** argv);
int ProbeMain(int argc, char** argv);
// The sendmail front: argv[0] is "sendmail", as the program is named when run as sendmail.
int SendmailMain(int argc, char** argv);
int QueueMain(int argc, char** argv);

}  // namespace tarvex::host
