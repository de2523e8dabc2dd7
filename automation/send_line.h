#pragma once

#include "automation/runtime.h"

namespace tarvex::automation {

// For the command line's batches; no member of the dispatch interface and no public header.
// With sends in line, a Send while the latest is under way goes behind it on its kept
// connection, before its replies are in, where TakesNextInLine says it can; the outcomes come
// in the order of the sends, but for a send refused before it puts anything on the connection,
// whose OnFinish comes at once, within its Send.
void SetSendsInLine(Runtime& runtime, bool in_line);
bool TakesNextInLine(Runtime& runtime);

}  // namespace tarvex::automation
