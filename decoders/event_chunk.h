// A run of converted venue actions, one row per action, in the venue model's column types:
// the action bytes of venue_model.h (A add, C cancel, M modify, E execute, X aggressor fill,
// R clear, P trading phase with its code in the side byte). Prices are in the venue's price
// units until the reader has divided them by the tick.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "page_faulter.h"

namespace mbo::decoders {

// A growable array in malloc'd memory whose buffer can be handed over (to numpy, freed
// with std::free). Large buffers grow by realloc, which the C library does by remapping
// pages rather than copying them, so a column of a whole file costs about its own size.
// With a PageFaulter attached, the pages of a large buffer are faulted in by its thread a
// few megabytes ahead of the writer (see page_faulter.h).
template <typename T>
class Column {
 public:
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  // A column moves without its PageFaulter (which knows it by its address).
  Column(Column&& other) noexcept { *this = std::move(other); }
  Column& operator=(Column&& other) noexcept {
    fault_ahead_with(nullptr);
    other.fault_ahead_with(nullptr);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Column() {
    fault_ahead_with(nullptr);
    std::free(data_);
  }

  // Has `faulter` fault in the pages of this column's buffer ahead of its writes from here
  // on (nullptr: no longer). At most kFaultAheadBytes past the size are faulted in and not
  // written when it stops.
  // REQUIRES: `faulter` outlives the column or the next call.
  void fault_ahead_with(PageFaulter* faulter) {
    if (faulter_ != nullptr) faulter_->forget(this);
    faulter_ = faulter;
    faulted_bytes_ = size_ * sizeof(T);
  }

  void push_back(T value) {
    if (size_ == capacity_) reserve(capacity_ < 4096 ? 4096 : capacity_ * 2);
    data_[size_++] = value;
  }
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    // The faulter's thread must not work on the buffer while it moves.
    if (faulter_ != nullptr) {
      faulter_->forget(this);
      faulted_bytes_ = size_ * sizeof(T);
    }
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }
  // Room for `count` more values past the end, growing as push_back does: a writer fills
  // the room through the pointer returned (valid until the column next grows), then counts
  // what it wrote with extend(). One capacity check for many values.
  // Large buffers are asked to be backed by huge pages where the system does that on
  // request (Linux with transparent huge pages in "madvise" mode): a whole file's columns
  // otherwise cost a page fault, kernel entry and all, per 4 KiB written.
  T* room(std::size_t count) {
    if (count > capacity_ - size_) {
      // The capacities push_back would reach (4096 times a power of 2), so that buffers
      // freed and asked for again are of the sizes the allocator has just seen.
      std::size_t grown = capacity_ < 4096 ? 4096 : capacity_ * 2;
      while (grown < size_ + count) grown *= 2;
      reserve(grown);
      advise_huge_pages();
    }
    if (faulter_ != nullptr) fault_ahead();
    return data_ + size_;
  }
  // REQUIRES: count <= capacity - size, the first `count` values of room() written.
  void extend(std::size_t count) { size_ += count; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }

  void clear() { size_ = 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] T* data() { return data_; }
  [[nodiscard]] const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  T operator[](std::size_t i) const { return data_[i]; }

  // Gives up the buffer (to be released with std::free); the column is empty afterwards.
  T* release() {
    fault_ahead_with(nullptr);
    T* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  void advise_huge_pages() {
#ifdef __linux__
    constexpr std::size_t kLarge = std::size_t{4} << 20;
    if (capacity_ * sizeof(T) < kLarge) return;
    // The whole pages of the buffer, so that the advice covers its mapping as one piece
    // (a mapping split by advice could no longer be grown by remapping).
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = reinterpret_cast<std::uintptr_t>(data_) & ~(kPage - 1);
    const auto end =
        (reinterpret_cast<std::uintptr_t>(data_ + capacity_) + kPage - 1) & ~(kPage - 1);
    // Only a hint: where it is refused, the pages stay small.
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
  }

  // Keeps kFaultAheadBytes of a buffer of kFaultFromBytes or more past the size requested
  // from the faulter, asking again once less than half of that is left, so that the writer
  // finds its pages there and at most that much memory is taken before it is needed.
  // Smaller buffers are left to the writer: malloc serves them from memory it keeps and
  // reuses (up to its largest mapping threshold, 32 MiB), often touched already, and a
  // faulter step under way when such a buffer grows costs the writer its wait (at 1 M DBN
  // records, 10% of the load's time).
  void fault_ahead() {
    const std::size_t capacity_bytes = capacity_ * sizeof(T);
    const std::size_t size_bytes = size_ * sizeof(T);
    if (capacity_bytes < kFaultFromBytes || faulted_bytes_ == capacity_bytes ||
        faulted_bytes_ >= size_bytes + kFaultAheadBytes / 2) {
      return;
    }
    const std::size_t from = std::max(faulted_bytes_, size_bytes);
    const std::size_t to = std::min(capacity_bytes, size_bytes + kFaultAheadBytes);
    auto* const bytes = reinterpret_cast<std::uint8_t*>(data_);
    faulter_->fault_in(this, bytes + from, to - from);
    faulted_bytes_ = to;
  }
  static constexpr std::size_t kFaultAheadBytes = std::size_t{2} << 20;
  static constexpr std::size_t kFaultFromBytes = std::size_t{16} << 20;

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  PageFaulter* faulter_ = nullptr;
  std::size_t faulted_bytes_ = 0;  // of the buffer, from its start: requested from faulter_
};

struct EventChunk {
  Column<std::int64_t> ts_ns;
  Column<std::uint8_t> action;
  Column<std::uint8_t> side;
  Column<std::int64_t> price;
  Column<std::int32_t> size;
  Column<std::int64_t> order_id;
  Column<std::int64_t> record_index;  // the input record or message the row came from

  [[nodiscard]] std::size_t rows() const { return ts_ns.size(); }

  void push(std::int64_t ts, std::uint8_t act, std::uint8_t sd, std::int64_t px, std::int64_t sz,
            std::int64_t id, std::int64_t record) {
    ts_ns.push_back(ts);
    action.push_back(act);
    side.push_back(sd);
    price.push_back(px);
    // Sizes were checked against the 32-bit range where they entered (records and messages);
    // every amount emitted is at most such a size.
    size.push_back(static_cast<std::int32_t>(sz));
    order_id.push_back(id);
    record_index.push_back(record);
  }

  // Room for `count` rows past the end of every column (see Column::room): a writer fills
  // them through the columns' data() and then makes them the chunk's with extend_to().
  void room(std::size_t count) {
    ts_ns.room(count);
    action.room(count);
    side.room(count);
    price.room(count);
    size.room(count);
    order_id.room(count);
    record_index.room(count);
  }
  // REQUIRES: rows() <= n, rows up to n written within the room. They become the chunk's.
  void extend_to(std::size_t n) {
    const std::size_t more = n - rows();
    ts_ns.extend(more);
    action.extend(more);
    side.extend(more);
    price.extend(more);
    size.extend(more);
    order_id.extend(more);
    record_index.extend(more);
  }

  // Column::fault_ahead_with() for every column.
  void fault_ahead_with(PageFaulter* faulter) {
    ts_ns.fault_ahead_with(faulter);
    action.fault_ahead_with(faulter);
    side.fault_ahead_with(faulter);
    price.fault_ahead_with(faulter);
    size.fault_ahead_with(faulter);
    order_id.fault_ahead_with(faulter);
    record_index.fault_ahead_with(faulter);
  }

  void clear() {
    ts_ns.clear();
    action.clear();
    side.clear();
    price.clear();
    size.clear();
    order_id.clear();
    record_index.clear();
  }
};

// Raw pointers to a chunk's seven columns from one row on, for writers that reserve room
// once (EventChunk::room) and then store many rows: one capacity check for many rows, and no
// column size to reload after each store (a byte store may alias anything, so stores through
// the columns themselves would reload their members). Valid until the columns next grow.
struct RowPointers {
  RowPointers() = default;
  RowPointers(EventChunk& chunk, std::size_t first)
      : ts_ns(chunk.ts_ns.data() + first),
        action(chunk.action.data() + first),
        side(chunk.side.data() + first),
        price(chunk.price.data() + first),
        size(chunk.size.data() + first),
        order_id(chunk.order_id.data() + first),
        record_index(chunk.record_index.data() + first) {}

  // REQUIRES: row `i` (counted from `first`) lies within the room reserved.
  void store(std::size_t i, std::int64_t ts, std::uint8_t act, std::uint8_t sd, std::int64_t px,
             std::int64_t sz, std::int64_t id, std::int64_t record) const {
    ts_ns[i] = ts;
    action[i] = act;
    side[i] = sd;
    price[i] = px;
    // Sizes were checked against the 32-bit range where they entered (records and messages);
    // every amount emitted is at most such a size.
    size[i] = static_cast<std::int32_t>(sz);
    order_id[i] = id;
    record_index[i] = record;
  }

  std::int64_t* ts_ns = nullptr;
  std::uint8_t* action = nullptr;
  std::uint8_t* side = nullptr;
  std::int64_t* price = nullptr;
  std::int32_t* size = nullptr;
  std::int64_t* order_id = nullptr;
  std::int64_t* record_index = nullptr;
};

}  // namespace mbo::decoders
