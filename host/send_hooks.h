#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "outcome/outcome.h"

namespace tarvex::host {

// What the fronts built on `send` (sendmail, the queue's runs) give a send beyond its options,
// and what they learn from it beyond its exit status.
struct SendHooks {
    // The name its lines are written under; empty: "tarvex send".
    std::string command;
    // A whole message, sent with SendMessage as it stands instead of a prepared body.
    std::optional<std::string> message;
    // A refused recipient is left out and the send goes on (SkipRejected).
    bool skip_rejected = false;
    // A try of a message the queue holds: it is never queued a second time.
    bool from_queue = false;

    // What came back: each RCPT TO's reply code by address, in order, and the typed outcome
    // (nothing when the send ended without one: no outcome in time, or a closed loop).
    std::vector<std::pair<std::string, int>> replies;
    std::optional<outcome::SendOutcome> outcome;
    outcome::Disposition disposition = outcome::Disposition::Configuration;
    bool sent = false;  // the server took the message
    std::string error;  // the failure as it was written
};

// How a send that did not succeed should be taken: from its typed outcome alone, and a send
// that ended without one (no outcome in time, the connection gone) as temporary.
outcome::Disposition DispositionOfSend(const std::optional<outcome::SendOutcome>& typed);

}  // namespace tarvex::host
