/*
 * Asks the shared engine what a send would transmit and hands the answer over in this layer's own
 * type, so that callers need no engine header.
 */
#include "automation/dry_run.h"

#include "engine/engine.h"

namespace tarvex::automation {

Expected<Rehearsal, outcome::SendOutcome> DryRun(Runtime& runtime) {
    Expected<engine::Rehearsal, outcome::SendOutcome> rehearsal =
        runtime.AcquireEngine()->Rehearse();
    // A refusal passes through with its outcome unchanged.
    if (!rehearsal) return Unexpected(std::move(rehearsal.error()));
    return Rehearsal{std::move(rehearsal->envelope), std::move(rehearsal->message)};
}

std::uint64_t PreparedBytes(Runtime& runtime) {
    const content::PreparedMessage& prepared = *runtime.AcquireEngine()->CurrentSettings().prepared;
    std::uint64_t size = prepared.body.size();
    for (const content::FilePart& part : prepared.file_parts) size += part.size();
    return size;
}

}  // namespace tarvex::automation
