#pragma once

#include <string>
#include <vector>

#include "automation/runtime.h"

namespace tarvex::automation {

// For the command line; no member of the dispatch interface and no public header. Files named
// whole, whatever their names hold ("*" too), which the next PrepareEmail takes after the
// files of its own list (inline images in HTML mode, attachments in plain-text mode) and
// after those of Attachments. They last until they are set again.
void SetWholeFiles(Runtime& runtime, std::vector<std::string> listed,
                   std::vector<std::string> attachments);

// Whether the next PrepareEmail leaves the files to be read and encoded by each send's
// transfer instead of encoding and keeping them (Mailer::StreamFiles).
void SetStreamFiles(Runtime& runtime, bool stream);

}  // namespace tarvex::automation
