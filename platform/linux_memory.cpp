#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/memory.h"

namespace tarvex::platform {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

}  // namespace

void PreferLargePages(void* data, std::size_t size) {
    if (size < kHugePage) return;
    auto start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t last = (start + size) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tarvex::platform

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_ASAN 1
#endif

#if !defined(TARVEX_ASAN)
// Every large block (a body, a prepared part, a copy of either on its way to the wire or to a
// client) is asked to fault in huge pages: with transparent huge pages in "madvise" mode a
// fresh block of megabytes otherwise costs a page fault for every 4 KiB it is first written
// in, which is most of what copying it costs. The sanitizer's own allocator is left alone.
void* operator new(std::size_t size) {
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size)) {
            tarvex::platform::PreferLargePages(block, size);
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}
#endif
