// The stream generator: a small clean book model driven by a seeded PRNG.

#include "testing/event_stream.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

namespace mbo::testing {

// Builds a synthetic feed by simulating a small order book and recording each step as one row
// across six parallel columns. A workload name becomes a set of parameters, from which a model is
// constructed and run once. For each row its loop picks an add, cancel, modify or trade and
// applies it to the model's shared state: the order slots, the list of live slots and the two
// price maps. These must change together, because later choices are drawn from them. All
// randomness comes from one generator, so adding, removing or reordering a draw changes every row
// after it.
void EventColumns::reserve(std::size_t rows) {
  ts_ns.reserve(rows);
  action.reserve(rows);
  side.reserve(rows);
  price_ticks.reserve(rows);
  size.reserve(rows);
  order_id.reserve(rows);
}

namespace {

// "book:LIVE:NEAR:TAIL": typical's shape with another population, share of adds near
// the touch and tail width.
StreamParams custom_workload(std::string_view name, std::uint64_t seed) {
  const std::string text(name);
  std::int64_t fields[3] = {};
  std::size_t at = 5;  // past "book:"
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t used = 0;
    try {
      fields[i] = std::stoll(text.substr(at), &used);
    } catch (const std::exception&) {
      used = 0;
    }
    // A field must be followed by ':' or, for the last one, by the end of the text. For
    // "book:5000:85:400" the first parse starts at 5 and uses 4 characters, finds ':' at 9 and
    // continues at 10.
    const char expected = i < 2 ? ':' : '\0';
    const char got = at + used < text.size() ? text[at + used] : '\0';
    if (used == 0 || got != expected || fields[i] < 0) {
      throw std::invalid_argument("workload '" + text +
                                  "' must be book:LIVE_ORDERS:NEAR_TOUCH_PERCENT:TAIL_TICKS with "
                                  "non-negative integers");
    }
    at += used + 1;
  }
  // A zero tail would make pick_price() call below(0), a modulo by zero.
  if (fields[0] == 0 || fields[1] > 100 || fields[2] == 0) {
    throw std::invalid_argument(
        "workload '" + text + "' needs LIVE_ORDERS > 0, NEAR_TOUCH_PERCENT <= 100, TAIL_TICKS > 0");
  }
  // Event count, starting mid and trades are inherited from "typical". The recursion ends there,
  // since that name never leads back here.
  StreamParams params = workload("typical", seed);
  params.live_orders = static_cast<std::size_t>(fields[0]);
  params.near_touch_percent = static_cast<int>(fields[1]);
  params.tail_ticks = fields[2];
  return params;
}

}  // namespace

StreamParams workload(std::string_view name, std::uint64_t seed) {
  if (name == "typical") {
    return StreamParams{.events = 10'000'000,
                        .live_orders = 20'000,
                        .start_mid_ticks = 1'000'000,
                        .tail_ticks = 400,
                        .near_touch_percent = 85,
                        .seed = seed};
  }
  if (name == "typical_no_trades") {
    StreamParams params = workload("typical", seed);
    params.with_trades = false;
    return params;
  }
  if (name == "deep") {
    return StreamParams{.events = 10'000'000,
                        .live_orders = 1'000'000,
                        .start_mid_ticks = 1'000'000,
                        .tail_ticks = 25'000,
                        .near_touch_percent = 60,
                        .seed = seed};
  }
  if (name.starts_with("book:")) return custom_workload(name, seed);
  throw std::invalid_argument("unknown workload '" + std::string(name) +
                              "'; expected 'typical', 'typical_no_trades', 'deep' or "
                              "'book:LIVE_ORDERS:NEAR_TOUCH_PERCENT:TAIL_TICKS'");
}

namespace {

// xoshiro256**, seeded through splitmix64: fixed output on every platform.
class Rng {
 public:
  // Each state word is the mixed value of a different counter step. The mixing is one-to-one, so
  // at most one word can be zero, and the all-zero state that xoshiro could never leave is
  // impossible even for seed 0.
  explicit Rng(std::uint64_t seed) {
    for (std::uint64_t& word : state_) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30U)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27U)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31U);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    // Saved before state_[1] is overwritten below; the order of these updates is part of the
    // algorithm, and changing it changes every stream.
    const std::uint64_t t = state_[1] << 17U;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  /// Uniform-enough integer in [0, n); n > 0.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // The draw is 0 to 99, so 0 never succeeds and 100 always does; either way one draw is consumed.
  bool percent(int p) { return below(100) < static_cast<std::uint64_t>(p); }

 private:
  // k must be 1 to 63, because a shift by 64 is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << static_cast<unsigned>(k)) | (x >> static_cast<unsigned>(64 - k));
  }
  std::uint64_t state_[4]{};
};

// Null link for the 32-bit indexes that stand in for pointers; indexes stay valid when the order
// vector grows.
constexpr std::uint32_t kNone = 0xFFFFFFFFU;

// One live order of the model, linked into its level's FIFO.
struct ModelOrder {
  std::int64_t id = 0;
  std::int64_t price_ticks = 0;
  std::int32_t size = 0;
  bool is_bid = false;
  std::uint32_t prev = kNone;
  std::uint32_t next = kNone;
  std::uint32_t live_pos = kNone;  // index in Model::live_
};

// FIFO of one price: head is the oldest order, tail the newest, and total the sum of the linked
// orders' sizes. A level is erased with its last order, so trade() can use the head of any level
// it finds.
struct ModelLevel {
  std::uint32_t head = kNone;
  std::uint32_t tail = kNone;
  std::int64_t total = 0;
};

class Model {
 public:
  explicit Model(const StreamParams& params) : params_(params), rng_(params.seed) {
    mid_ = params.start_mid_ticks;
    out_.reserve(params.events);
  }

  // Call at most once, as it moves the columns out. Every pass of the loop emits exactly one row.
  GeneratedStream run() {
    for (std::size_t i = 0; i < params_.events; ++i) {
      peak_live_ = std::max(peak_live_, live_.size());
      // Steps of 1 to 2000 keep timestamps strictly increasing.
      ts_ += 1 + static_cast<std::int64_t>(rng_.below(2'000));
      if (rng_.below(64) == 0) mid_ += rng_.percent(50) ? 1 : -1;
      // Besides the initial build-up, this covers an empty book, where pick_live() would have
      // nothing to choose from.
      if (i < params_.live_orders || live_.empty()) {
        add();
        continue;
      }
      // Hold the population steady: more adds when it is below target.
      const auto live = static_cast<std::int64_t>(live_.size());
      const auto target = static_cast<std::int64_t>(params_.live_orders);
      // The add chance leans against the deviation from the target. With a target of 20000, 19000
      // live orders give 480 + 1000 * 400 / 20000 = 500 per mille and 21000 give 460; the clamp
      // keeps both adds and removals possible.
      const std::int64_t add_permille = std::clamp<std::int64_t>(
          480 + (target - live) * 400 / std::max<std::int64_t>(target, 1), 200, 800);
      if (static_cast<std::int64_t>(rng_.below(1000)) < add_permille) {
        add();
        continue;
      }
      const std::uint64_t roll = rng_.below(100);
      if (roll < 72) {
        cancel();
      } else if (roll < 86) {
        modify();
      } else if (!params_.with_trades || !trade()) {
        // Also reached when trade() found its side empty; it emitted nothing then, so the add
        // supplies the row.
        add();
      }
    }
    // The peak was sampled before each event, so the final count is compared once more to include
    // the last row.
    return GeneratedStream{std::move(out_), live_.size(), std::max(peak_live_, live_.size()),
                           bids_.size() + asks_.size()};
  }

 private:
  void emit(char action, bool is_bid, std::int64_t price, std::int32_t size, std::int64_t id) {
    out_.ts_ns.push_back(ts_);
    out_.action.push_back(static_cast<std::uint8_t>(action));
    out_.side.push_back(static_cast<std::uint8_t>(is_bid ? 'B' : 'A'));
    out_.price_ticks.push_back(price);
    out_.size.push_back(size);
    out_.order_id.push_back(id);
  }

  std::map<std::int64_t, ModelLevel>& book(bool is_bid) { return is_bid ? bids_ : asks_; }

  // A price for a new order: mostly a few ticks behind the touch, else anywhere in
  // the tail; never crossing the opposite best.
  std::int64_t pick_price(bool is_bid) {
    // Near the touch, each further tick has a 45 percent chance, up to 8; in the tail the distance
    // is uniform from 1 to tail_ticks.
    std::int64_t distance = 0;
    if (rng_.percent(params_.near_touch_percent)) {
      while (distance < 8 && rng_.percent(45)) ++distance;
    } else {
      distance =
          1 + static_cast<std::int64_t>(rng_.below(static_cast<std::uint64_t>(params_.tail_ticks)));
    }
    if (is_bid) {
      std::int64_t price = mid_ - 1 - distance;
      // With a mid of 1000000 and distance 2 a bid starts at 999997; if the best ask is 999990 it
      // is lowered to 999989.
      if (!asks_.empty()) price = std::min(price, asks_.begin()->first - 1);
      return std::max<std::int64_t>(price, 1);
    }
    std::int64_t price = mid_ + 1 + distance;
    if (!bids_.empty()) price = std::max(price, bids_.rbegin()->first + 1);
    return price;
  }

  std::int32_t pick_size() {
    // Sizes are 1 to 20, and one in eight gains another 0 to 199, so the largest is 219.
    std::int32_t size = 1 + static_cast<std::int32_t>(rng_.below(20));
    if (rng_.below(8) == 0) size += static_cast<std::int32_t>(rng_.below(200));
    return size;
  }

  // Mostly one of the most recent orders, otherwise any live order.
  std::uint32_t pick_live() {
    const std::uint64_t n = live_.size();
    // Recent means near the end of live_, which is only roughly age order because retire() moves
    // the last element into gaps. The min() keeps the index from wrapping below zero when fewer
    // than 64 orders live.
    if (rng_.percent(70)) return live_[n - 1 - rng_.below(std::min<std::uint64_t>(n, 64))];
    return live_[rng_.below(n)];
  }

  void link(std::uint32_t index) {
    ModelOrder& order = orders_[index];
    // operator[] creates the level when this is the first order at its price.
    ModelLevel& level = book(order.is_bid)[order.price_ticks];
    order.prev = level.tail;
    order.next = kNone;
    if (level.tail == kNone) {
      level.head = index;
    } else {
      orders_[level.tail].next = index;
    }
    level.tail = index;
    level.total += order.size;
  }

  // The order's side, price and size must still be those it is counted under, since they locate
  // the level and reduce its total.
  void unlink(std::uint32_t index) {
    ModelOrder& order = orders_[index];
    auto& levels = book(order.is_bid);
    const auto it = levels.find(order.price_ticks);
    ModelLevel& level = it->second;
    (order.prev == kNone ? level.head : orders_[order.prev].next) = order.next;
    (order.next == kNone ? level.tail : orders_[order.next].prev) = order.prev;
    level.total -= order.size;
    if (level.head == kNone) levels.erase(it);
  }

  void retire(std::uint32_t index) {
    unlink(index);
    const std::uint32_t pos = orders_[index].live_pos;
    // Swap with the last element for constant-time removal; the moved order's live_pos must
    // follow. If the retired order is itself last, both assignments change nothing.
    live_[pos] = live_.back();
    orders_[live_[pos]].live_pos = pos;
    live_.pop_back();
    free_.push_back(index);
  }

  void add() {
    const bool is_bid = rng_.percent(50);
    std::uint32_t index = 0;
    if (free_.empty()) {
      index = static_cast<std::uint32_t>(orders_.size());
      orders_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    // Taken only after emplace_back(), which may reallocate the vector and invalidate earlier
    // references.
    ModelOrder& order = orders_[index];
    // Initializers run in the order written, so price is drawn before size. Links of a reused slot
    // are reset to kNone, and live_pos is the index the following push_back() fills.
    order = ModelOrder{.id = next_id_++,
                       .price_ticks = pick_price(is_bid),
                       .size = pick_size(),
                       .is_bid = is_bid,
                       .live_pos = static_cast<std::uint32_t>(live_.size())};
    live_.push_back(index);
    link(index);
    emit('A', is_bid, order.price_ticks, order.size, order.id);
  }

  void cancel() {
    const std::uint32_t index = pick_live();
    ModelOrder& order = orders_[index];
    if (order.size > 1 && rng_.percent(15)) {
      // Between 1 and size - 1, so a partial cancel leaves at least one unit resting.
      const auto amount =
          1 + static_cast<std::int32_t>(rng_.below(static_cast<std::uint64_t>(order.size - 1)));
      emit('C', order.is_bid, order.price_ticks, amount, order.id);
      order.size -= amount;
      book(order.is_bid)[order.price_ticks].total -= amount;
      return;
    }
    // The row is written before the slot is released, and carries the full remaining size.
    emit('C', order.is_bid, order.price_ticks, order.size, order.id);
    retire(index);
  }

  void modify() {
    const std::uint32_t index = pick_live();
    ModelOrder& order = orders_[index];
    const std::int32_t new_size = pick_size();
    const std::int64_t new_price = rng_.percent(70) ? order.price_ticks : pick_price(order.is_bid);
    emit('M', order.is_bid, new_price, new_size, order.id);
    // An unchanged price keeps the order's place in the queue, even if its size grows;
    // pick_price() may also return the old price and end up here.
    if (new_price == order.price_ticks) {
      book(order.is_bid)[order.price_ticks].total += new_size - order.size;
      order.size = new_size;
      return;
    }
    // Unlink while the old price and size are still stored; relinking then puts the order at the
    // back of its new level.
    unlink(index);
    order.price_ticks = new_price;
    order.size = new_size;
    link(index);
  }

  // A trade at the touch of a random side; false when that side is empty.
  bool trade() {
    const bool is_bid = rng_.percent(50);
    auto& levels = book(is_bid);
    if (levels.empty()) return false;
    const auto it = is_bid ? std::prev(levels.end()) : levels.begin();
    const std::int64_t price = it->first;
    const ModelLevel& level = it->second;
    // Limits a trade to what rests at the level and to a little over two front orders: a front
    // size of 10 and a total of 200 allow 1 to 50.
    const std::int64_t reach =
        std::min<std::int64_t>(level.total, 2 * orders_[level.head].size + 30);
    auto amount = static_cast<std::int32_t>(1 + rng_.below(static_cast<std::uint64_t>(reach)));
    emit('T', is_bid, price, amount, 0);
    // Consume the queue from its front, as the engine does.
    while (amount > 0 && levels.contains(price)) {
      // Looked up afresh each time, because retire() may have erased the level.
      const std::uint32_t front = levels.find(price)->second.head;
      ModelOrder& order = orders_[front];
      const std::int32_t taken = std::min(order.size, amount);
      amount -= taken;
      if (taken == order.size) {
        retire(front);
      } else {
        // A partly filled front order keeps its place at the head.
        order.size -= taken;
        levels.find(price)->second.total -= taken;
      }
    }
    return true;
  }

  StreamParams params_;
  Rng rng_;
  std::int64_t mid_ = 0;
  std::int64_t ts_ = 0;
  // Starts at 1, so the id 0 in trade rows never matches an order.
  std::int64_t next_id_ = 1;
  std::vector<ModelOrder> orders_;
  // Slots of orders_ ready for reuse; a slot is in either free_ or live_, never both.
  std::vector<std::uint32_t> free_;
  std::vector<std::uint32_t> live_;
  std::map<std::int64_t, ModelLevel> bids_;
  std::map<std::int64_t, ModelLevel> asks_;
  EventColumns out_;
  std::size_t peak_live_ = 0;
};

}  // namespace

GeneratedStream generate_stream(const StreamParams& params) { return Model(params).run(); }

}  // namespace mbo::testing
