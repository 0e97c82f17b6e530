// PageFaulter: a thread that faults in, ahead of a writer, the pages of buffers the writer is
// about to fill for the first time.
//
// A whole file's columns are hundreds of megabytes of memory the process has never touched:
// the first write to each page enters the kernel, which finds and zeroes a page (a huge page
// where the buffer asked for one). Done by the converting thread, that kernel time adds to the
// conversion's (about a third of a whole-file load's time at 10 M records); done here, on
// another core, it overlaps with it. Faulting in never changes the bytes of a page already
// there (madvise(MADV_POPULATE_WRITE), Linux 5.14 and later), so the writer may reach a page
// at any time, before or after this thread. Where the call is not available the requests are
// dropped and the writer faults its pages in itself, as without this thread.
//
// Thread safety: fault_in() and forget() may be called from one thread (the writer's); they
// return without waiting for the faulting, except that forget() waits for the at most one
// step (kStepBytes) already under way on that owner's memory.
//
// Invariant: once forget(owner) has returned, this thread touches no memory of that owner's
// requests until the owner requests more; an owner calls it before it frees or moves a buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace mbo::decoders {

class PageFaulter {
 public:
  PageFaulter();
  ~PageFaulter();
  PageFaulter(const PageFaulter&) = delete;
  PageFaulter& operator=(const PageFaulter&) = delete;

  /// Asks for the whole pages within [begin, begin + bytes) to be faulted in, writable, after
  /// the owner's earlier requests. `owner` names whose memory it is, for forget().
  void fault_in(const void* owner, void* begin, std::size_t bytes);

  /// Drops the owner's requests not yet done and waits for a step on its memory under way.
  void forget(const void* owner);

  /// Faulting in runs a step at a time, so that forget() waits for at most this much.
  static constexpr std::size_t kStepBytes = std::size_t{2} << 20U;

 private:
  struct Request {
    const void* owner;
    std::uint8_t* begin;
    std::uint8_t* end;
  };

  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Request> requests_;
  const void* busy_owner_ = nullptr;  // whose memory the step under way is in
  bool stopping_ = false;
  bool available_ = true;  // false once the system refused the call
  std::thread worker_;
};

}  // namespace mbo::decoders
