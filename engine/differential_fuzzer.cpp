// libFuzzer target: decodes arbitrary bytes into engine operations, applies them to
// the production and the reference engine, and aborts with a report of the
// operations at the first result, exception or state that differs.
//
// Most bytes map to a narrow band of prices, sizes and ids (so queues fill, ids are
// reused and trades reach own orders); marked bytes pull in raw 32/64-bit values and
// raw side and action bytes instead.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "matching_engine.h"
#include "testing/differential.h"
#include "testing/reference_engine.h"
#include "wrapping.h"

namespace {

using mbo::testing::Op;

class ByteReader {
 public:
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  [[nodiscard]] bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <typename T>
  T raw() {
    std::uint8_t bytes[sizeof(T)] = {};
    for (std::uint8_t& b : bytes) b = byte();
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

constexpr std::size_t kMaxOps = 400;

std::vector<Op> decode(ByteReader& in) {
  static const char* const kWords[] = {"add", "cancel", "modify", "trade", "GTC",
                                       "IOC", "gtc",    "GTC ",   "",      "Add"};
  std::vector<Op> ops;
  std::int64_t ts = 0;
  while (!in.done() && ops.size() < kMaxOps) {
    Op op;
    const std::uint8_t kind = in.byte();
    op.kind = static_cast<Op::Kind>(kind % 7);
    // Market events dominate, as in a replay.
    if (kind >= 140) op.kind = Op::Kind::kEventCode;
    const std::uint8_t code = in.byte();
    op.code = code < 250 ? "ACMT"[code % 4] : static_cast<char>(in.byte());
    const std::uint8_t side = in.byte();
    op.side = side < 110 ? 'B' : side < 220 ? 'A' : static_cast<char>(side);
    const std::uint8_t price = in.byte();
    op.price_ticks = price < 240   ? 95 + price % 12
                     : price < 248 ? 100 + (price % 4) * 150'000
                                   : in.raw<std::int64_t>();
    const std::uint8_t size = in.byte();
    op.size = size < 230 ? static_cast<std::int32_t>(size % 14) - 1 : in.raw<std::int32_t>();
    const std::uint8_t id = in.byte();
    if (op.kind == Op::Kind::kCancel) {
      op.order_id = id < 200 ? mbo::kFirstOwnOrderId + id % 32 : id % 20;
    } else {
      op.order_id = id < 250 ? id % 20 : in.raw<std::int64_t>();
    }
    const std::uint8_t clock = in.byte();
    // The clock walks from a raw value too, so the step wraps like engine sums.
    ts = clock < 250 ? mbo::wrapping_add<std::int64_t>(ts, clock % 16 - 3) : in.raw<std::int64_t>();
    op.ts_ns = ts;
    op.word = kWords[in.byte() % 10];
    if (op.kind == Op::Kind::kDepth) op.size = static_cast<std::int32_t>(size % 5) - 1;
    ops.push_back(op);
  }
  return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteReader in(data, size);
  const std::vector<Op> ops = decode(in);
  const std::optional<std::string> report =
      mbo::testing::first_divergence<mbo::MatchingEngineCpp, mbo::ReferenceEngine>(ops);
  if (report) {
    std::fputs(report->c_str(), stderr);
    std::abort();
  }
  return 0;
}
