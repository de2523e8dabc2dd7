/*
 * Advises the kernel on how to back large buffers with memory. The results of madvise are ignored,
 * because the buffer works the same without the advice.
 */
#include <sys/mman.h>

#include <cstdint>

#include "platform/memory.h"

namespace tarvex::platform {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::uintptr_t kPage = 4096;

}  // namespace

void PreferLargePages(void* data, std::size_t size) {
    if (size < kHugePage) return;
    auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start is rounded up and the end down, so no neighbouring memory is touched: 5 MiB
    // starting at 1 MiB gives the range 2 to 6 MiB.
    std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void FaultIn(void* data, std::size_t size) {
    auto start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
    std::uintptr_t last = (start + size) & ~(kPage - 1);
    // Older kernels refuse the advice; the pages then fault in as they are written.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
}

}  // namespace tarvex::platform
