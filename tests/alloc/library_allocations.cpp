// The replaced global operator new and delete of the allocation-fault test program. Allocation is
// malloc, so that memory from either side (the library's or the test's) is freed the same way;
// only an allocation from the library's own code, while armed, is counted and may throw, and is
// counted as live until it is freed.
#include "tests/alloc/library_allocations.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace ostrel_alloc {
namespace {

struct Range {
  uintptr_t begin;
  uintptr_t end;
};

// The library's loaded segments, found once.
const std::vector<Range>& LibraryRanges() {
  static const std::vector<Range> ranges = [] {
    std::vector<Range> found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
          const char* name = info->dlpi_name;
          const char* slash = name ? std::strrchr(name, '/') : nullptr;
          if (!slash || std::strcmp(slash + 1, "libostrel.so") != 0) return 0;
          auto* ranges = static_cast<std::vector<Range>*>(out);
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& segment = info->dlpi_phdr[i];
            if (segment.p_type != PT_LOAD) continue;
            uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
            ranges->push_back({begin, begin + segment.p_memsz});
          }
          return 1;
        },
        &found);
    return found;
  }();
  return ranges;
}

std::atomic<bool> g_Armed{false};
std::atomic<long> g_Counted{0};
std::atomic<long> g_FailAt{0};
std::atomic<bool> g_Fired{false};
std::atomic<std::thread::id> g_FiredOn{};
// Each arming starts a generation; a block counts as live in the generation it was made in.
std::atomic<unsigned> g_Generation{0};
std::atomic<long> g_Live{0};

// Every block carries a header in front of it: the generation whose live count it is in (0 for
// a block that is not counted). The header's size keeps the block as aligned as malloc's.
struct alignas(std::max_align_t) Header {
  unsigned generation;
};

bool FromLibrary(const void* caller) {
  const auto address = reinterpret_cast<uintptr_t>(caller);
  for (const Range& range : LibraryRanges())
    if (address >= range.begin && address < range.end) return true;
  return false;
}

void* Place(std::size_t size, unsigned generation) noexcept {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + (size ? size : 1)));
  if (!header) return nullptr;
  header->generation = generation;
  if (generation != 0) ++g_Live;
  return header + 1;
}

void* Allocate(std::size_t size, const void* caller) {
  unsigned generation = 0;
  if (g_Armed.load(std::memory_order_acquire) && FromLibrary(caller)) {
    long number = ++g_Counted;
    if (number == g_FailAt.load()) {
      g_FiredOn = std::this_thread::get_id();
      g_Fired = true;
      throw std::bad_alloc();
    }
    generation = g_Generation.load();
  }
  if (void* block = Place(size, generation)) return block;
  throw std::bad_alloc();
}

void Free(void* block) noexcept {
  if (!block) return;
  Header* header = static_cast<Header*>(block) - 1;
  if (header->generation != 0 && header->generation == g_Generation.load()) --g_Live;
  std::free(header);
}

}  // namespace

void FailNthLibraryAllocation(long n) {
  LibraryRanges();  // found before arming, outside any allocation of the library's
  g_Counted = 0;
  g_Fired = false;
  g_FiredOn = std::thread::id();
  g_Live = 0;
  ++g_Generation;
  g_FailAt = n;
  g_Armed.store(true, std::memory_order_release);
}

long Disarm() {
  g_Armed.store(false, std::memory_order_release);
  return g_Counted.load();
}

bool Fired() { return g_Fired.load(); }

bool FiredOnThisThread() { return g_Fired.load() && g_FiredOn.load() == std::this_thread::get_id(); }

long LiveBlocks() { return g_Live.load(); }

}  // namespace ostrel_alloc

// The replaceable forms that the library and the standard library use. Aligned forms are not
// needed by anything here; they keep their default definitions, which pair with themselves.
void* operator new(std::size_t size) { return ostrel_alloc::Allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return ostrel_alloc::Allocate(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return ostrel_alloc::Place(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ostrel_alloc::Place(size, 0); }
void operator delete(void* block) noexcept { ostrel_alloc::Free(block); }
void operator delete[](void* block) noexcept { ostrel_alloc::Free(block); }
void operator delete(void* block, std::size_t) noexcept { ostrel_alloc::Free(block); }
void operator delete[](void* block, std::size_t) noexcept { ostrel_alloc::Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ostrel_alloc::Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ostrel_alloc::Free(block); }
