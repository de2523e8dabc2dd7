/*
 * Forwards in-line sending to the shared engine, which is made first if no object holds one.
 */
#include "automation/send_line.h"

#include "engine/engine.h"

namespace tarvex::automation {

void SetSendsInLine(Runtime& runtime, bool in_line) {
    runtime.AcquireEngine()->SetSendsInLine(in_line);
}

bool TakesNextInLine(Runtime& runtime) {
    return runtime.AcquireEngine()->TakesNextInLine();
}

}  // namespace tarvex::automation
