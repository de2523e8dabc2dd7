#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include "platform/secrets.h"

namespace tarvex::platform {

bool KeepSecretsOutOfCoreDumps() {
    rlimit none{0, 0};
    bool limited = ::setrlimit(RLIMIT_CORE, &none) == 0;
    bool undumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return limited && undumpable;
}

void WipeSecret(std::string& secret) {
    // The whole buffer: a text that was longer once may keep its old bytes past its end.
    ::explicit_bzero(secret.data(), secret.capacity());
    secret.clear();
}

}  // namespace tarvex::platform
