/*
 * Rehearses a send on the shared engine, which is held only for that call, and turns a refusal
 * into its text.
 */
#include "automation/dry_run.h"

#include "engine/engine.h"

namespace tarvex::automation {

Expected<engine::Rehearsal, std::string> DryRun(Runtime& runtime) {
    Expected<engine::Rehearsal, engine::SendFailure> rehearsal =
        runtime.AcquireEngine()->Rehearse();
    if (!rehearsal) return Unexpected(engine::Text(rehearsal.error()));
    return std::move(*rehearsal);
}

}  // namespace tarvex::automation
