/*
 * Hands out TARVEX_VERSION, a macro the build has to define.
 */
#include "host/version.h"

namespace tarvex::host {

const char* Version() {
    return TARVEX_VERSION;
}

}  // namespace tarvex::host
