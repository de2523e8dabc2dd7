#pragma once

#include <cstddef>

namespace tarvex::platform {

// Asks the system to back a large buffer that has not been written yet with huge pages, so
// that filling it takes a few hundred page faults instead of tens of thousands. Only a hint:
// small buffers and refusals are ignored.
void PreferLargePages(void* data, std::size_t size);
// Has the system back the whole pages of a buffer about to be written with memory at once, in
// one call rather than a fault per page; several threads can each do a range of their own at
// the same time, so that the zeroing of fresh pages is shared among them. Only a hint.
void FaultIn(void* data, std::size_t size);

}  // namespace tarvex::platform
