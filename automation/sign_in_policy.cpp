#include "automation/sign_in_policy.h"

#include "engine/engine.h"

namespace tarvex::automation {

void RequireTlsForSignIn(Runtime& runtime) {
    runtime.AcquireEngine()->SetSignInNeedsTls(true);
}

}  // namespace tarvex::automation
