#pragma once

#include <sysexits.h>

namespace tarvex::host {

// What the command line exits with, so that a script can tell "retry later" from "fix the
// setup". The values are those of sysexits.h, as mail programs use them.
inline constexpr int kExitSuccess = EX_OK;               // 0: sent, written, shown
inline constexpr int kExitUsage = EX_USAGE;              // 64: bad usage
inline constexpr int kExitDataRefused = EX_DATAERR;      // 65: the server refused the message
inline constexpr int kExitDataError = EX_DATAERR;        // 65: a body no message can carry
inline constexpr int kExitNoInput = EX_NOINPUT;          // 66: an input file missing or unreadable
inline constexpr int kExitNoRecipient = EX_NOUSER;       // 67: a recipient refused with a 5xx
inline constexpr int kExitNoHost = EX_NOHOST;            // 68: the server's name is unknown
inline constexpr int kExitUnavailable = EX_UNAVAILABLE;  // 69: server unavailable
inline constexpr int kExitCannotCreate = EX_CANTCREAT;   // 73: the test file cannot be written
inline constexpr int kExitOutput = EX_IOERR;             // 74: standard output cannot be written
inline constexpr int kExitTemporary = EX_TEMPFAIL;       // 75: temporary failure, retry later
inline constexpr int kExitNoPermission = EX_NOPERM;      // 77: authentication refused or needed
inline constexpr int kExitConfig = EX_CONFIG;            // 78: a configuration error

// The table as --help and the man page show it.
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0   sent (test: written)\n"
    "  64  bad usage: an unknown option, a missing or malformed value\n"
    "  65  the server refused the message as data (a 5xx reply to DATA, BDAT or the end of\n"
    "      data), or it is larger than the server's SIZE; or the body holds a NUL byte,\n"
    "      which no text part can carry\n"
    "  66  an input file missing or unreadable, or an attached file that changed its size\n"
    "      while it was sent\n"
    "  67  a recipient refused with a 5xx reply\n"
    "  68  the server's host name is unknown\n"
    "  69  the server is unavailable (connection refused, 421, offline, proxy, a failed TLS\n"
    "      handshake, STARTTLS required and not offered)\n"
    "  73  the test file cannot be written (the one there before is left as it was)\n"
    "  74  standard output could not be written\n"
    "  75  temporary failure (a 4xx reply, a time-out, a closed connection): retry later\n"
    "  77  authentication refused or required (also: no sign-in with a token offered; a\n"
    "      password or token that would go without TLS to a server off this machine; the\n"
    "      --auth mechanism not offered; a SCRAM server that does not prove itself)\n"
    "  78  configuration error (an account file that is loose, another user's, unreadable or\n"
    "      malformed; a password-command or token-command that fails or writes nothing; a\n"
    "      server certificate that failed verification; an unusable trust file; TLS from\n"
    "      the first byte to a port that answers in plain text, or plain text to one that\n"
    "      answers with TLS; the TLS library missing)\n";

}  // namespace tarvex::host
