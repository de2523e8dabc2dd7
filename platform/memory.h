#pragma once

#include <cstddef>

namespace tarvex::platform {

// Asks the system to back a large buffer that has not been written yet with huge pages, so
// that filling it takes a few hundred page faults instead of tens of thousands. Only a hint:
// small buffers and refusals are ignored.
void PreferLargePages(void* data, std::size_t size);

}  // namespace tarvex::platform
