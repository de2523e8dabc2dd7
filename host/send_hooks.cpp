/*
 * Maps a send's typed outcome to a disposition; a missing outcome counts as temporary.
 */
#include "host/send_hooks.h"

namespace tarvex::host {

outcome::Disposition DispositionOfSend(const std::optional<outcome::SendOutcome>& typed) {
    if (!typed) return outcome::Disposition::Temporary;
    return outcome::DispositionOf(*typed);
}

}  // namespace tarvex::host
