// A run of converted venue actions, one row per action, in the venue model's column types.
// Prices are in the venue's price units until the reader has divided them by the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace mbo::decoders {

// A growable array in malloc'd memory whose buffer can be handed over (to numpy, freed
// with std::free). Large buffers grow by realloc, which the C library does by remapping
// pages rather than copying them, so a column of a whole file costs about its own size.
template <typename T>
class Column {
 public:
  Column() = default;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  Column(Column&& other) noexcept { *this = std::move(other); }
  Column& operator=(Column&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~Column() { std::free(data_); }

  void push_back(T value) {
    if (size_ == capacity_) reserve(capacity_ < 4096 ? 4096 : capacity_ * 2);
    data_[size_++] = value;
  }
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity * sizeof(T));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = capacity;
  }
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
    T* out = data_;
    data_ = nullptr;
    size_ = capacity_ = 0;
    return out;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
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

}  // namespace mbo::decoders
