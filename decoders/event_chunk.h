// A run of converted venue actions, one row per action, in the venue model's column types.
// Prices are in the venue's price units until the reader has divided them by the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mbo::decoders {

struct EventChunk {
  std::vector<std::int64_t> ts_ns;
  std::vector<std::uint8_t> action;
  std::vector<std::uint8_t> side;
  std::vector<std::int64_t> price;
  std::vector<std::int32_t> size;
  std::vector<std::int64_t> order_id;
  std::vector<std::int64_t> record_index;  // the input record or message the row came from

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

  void reserve(std::size_t n) {
    ts_ns.reserve(n);
    action.reserve(n);
    side.reserve(n);
    price.reserve(n);
    size.reserve(n);
    order_id.reserve(n);
    record_index.reserve(n);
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
