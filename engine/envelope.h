#pragma once

#include <string>

#include "engine/settings.h"

namespace tarvex::engine {

// The envelope a send of these settings announces: the MAIL FROM line, then one RCPT TO line
// per recipient (none while ToEmail holds none), each with its CR LF, in the bytes the socket is
// given. They come from the same command builders the dialogue sends, so what a test file shows is
// what a send issues.
std::string EnvelopeText(const Settings& settings);

}  // namespace tarvex::engine
