#include "page_faulter.h"

#include <algorithm>
#include <cerrno>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mbo::decoders {

namespace {

#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
constexpr bool kCanPopulate = true;
#else
constexpr bool kCanPopulate = false;
#endif

// Faults in [begin, end) (whole pages); false when the system does not offer the call.
bool populate(std::uint8_t* begin, std::uint8_t* end) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  // A failure other than a missing call (memory short, a range no longer mapped) only leaves
  // the pages for the writer to fault in: nothing to report.
  return madvise(begin, static_cast<std::size_t>(end - begin), MADV_POPULATE_WRITE) == 0 ||
         errno != EINVAL;
#else
  static_cast<void>(begin);
  static_cast<void>(end);
  return false;
#endif
}

std::uintptr_t page_bytes() {
#ifdef __linux__
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
#else
  return 4096;
#endif
}

}  // namespace

PageFaulter::PageFaulter() : available_(kCanPopulate) {
  if (available_) worker_ = std::thread([this] { run(); });
}

PageFaulter::~PageFaulter() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PageFaulter::fault_in(const void* owner, void* begin, std::size_t bytes) {
  // Whole pages inside the range only: a page the range shares with memory before or after it
  // is left alone, and is the writer's to fault in.
  const std::uintptr_t page = page_bytes();
  const auto address = reinterpret_cast<std::uintptr_t>(begin);
  const std::size_t skip = (page - address % page) % page;
  const std::size_t tail = (address + bytes) % page;
  if (skip + tail >= bytes) return;
  auto* const first = static_cast<std::uint8_t*>(begin) + skip;
  auto* const last = static_cast<std::uint8_t*>(begin) + (bytes - tail);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!available_) return;
    requests_.push_back(Request{owner, first, last});
  }
  changed_.notify_all();
}

void PageFaulter::forget(const void* owner) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::erase_if(requests_, [owner](const Request& r) { return r.owner == owner; });
  changed_.wait(lock, [this, owner] { return busy_owner_ != owner; });
}

void PageFaulter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
    if (stopping_) return;
    Request& next = requests_.front();
    const auto left = static_cast<std::size_t>(next.end - next.begin);
    const Request step{next.owner, next.begin, next.begin + std::min(left, kStepBytes)};
    next.begin = step.end;
    if (next.begin == next.end) requests_.pop_front();
    busy_owner_ = step.owner;
    lock.unlock();
    const bool done = populate(step.begin, step.end);
    lock.lock();
    busy_owner_ = nullptr;
    if (!done) {
      available_ = false;
      requests_.clear();
    }
    changed_.notify_all();
  }
}

}  // namespace mbo::decoders
