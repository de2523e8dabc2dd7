/*
 * Hands what the command line chose to the engine as settings for the next message; each call
 * replaces the earlier value outright, so an empty list clears it.
 */
#include "automation/whole_files.h"

#include "engine/engine.h"

namespace tarvex::automation {

void SetWholeFiles(Runtime& runtime, std::vector<std::string> listed,
                   std::vector<std::string> attachments) {
    engine::Settings& settings = runtime.AcquireEngine()->NextSettings();
    settings.whole_listed_files = std::move(listed);
    settings.whole_attachments = std::move(attachments);
}

void SetStreamFiles(Runtime& runtime, bool stream) {
    runtime.AcquireEngine()->NextSettings().stream_files = stream;
}

}  // namespace tarvex::automation
