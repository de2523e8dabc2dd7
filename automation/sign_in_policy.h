#pragma once

#include "automation/runtime.h"

namespace tarvex::automation {

// For the command line; no member of the dispatch interface and no public header. From now on
// the run time's sends keep a password or token to themselves over a connection without TLS,
// unless the server's address is a loopback one: such a send ends before AUTH, with its own
// failure. A script's Mailer signs in as the component always has; Security 2 or 3 are its
// way to the same rule. The setting is the engine's: call it once a Mailer holds the engine,
// and it lasts as long as that engine does.
void RequireTlsForSignIn(Runtime& runtime);

}  // namespace tarvex::automation
