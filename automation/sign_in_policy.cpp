#include "automation/sign_in_policy.h"

#include "engine/engine.h"

namespace tarvex::automation {

void RequireTlsForSignIn(Runtime& runtime) {
    runtime.AcquireEngine()->NextSettings().sign_in_needs_tls = true;
}

}  // namespace tarvex::automation
