#pragma once

#include <string>

namespace tarvex::platform {

// For a program that holds a password or an access token, called before it reads the first:
// sets the limit on core files to 0 and makes the process non-dumpable (PR_SET_DUMPABLE 0),
// so that a crash or a SIGQUIT writes no core holding the secret, and other processes of the
// same user cannot read its memory through ptrace or /proc. Both last for the life of the
// process and are not undone by exec. True when both took. The library never calls it: what
// a process may dump is its program's decision.
bool KeepSecretsOutOfCoreDumps();

// Overwrites every byte a text that held a secret has room for, in a way the compiler does not
// leave out, and empties it.
void WipeSecret(std::string& secret);

}  // namespace tarvex::platform
