#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "automation/runtime.h"
#include "outcome/outcome.h"
#include "platform/expected.h"

namespace tarvex::automation {

// What a send would transmit, without connecting anywhere.
struct Rehearsal {
    // The MAIL FROM line and one RCPT TO line for each recipient, each with its CR LF.
    std::vector<std::string> envelope;
    // The message as the server receives it: its bytes without the transparency dots and the
    // closing "." line of the data.
    std::string message;
};

// For the command line's dry run; no member of the dispatch interface and no public header.
// What a Send of the run time's Mailers would transmit with their settings as they stand, or
// the outcome a Send would report when those settings make it refuse. Connects to nothing and
// changes nothing.
Expected<Rehearsal, outcome::SendOutcome> DryRun(Runtime& runtime);

// The bytes of the prepared message's body and file parts, for a progress line's estimate.
std::uint64_t PreparedBytes(Runtime& runtime);

}  // namespace tarvex::automation
