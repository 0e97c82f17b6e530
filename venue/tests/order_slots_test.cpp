// OrderSlots at its edges: probe runs that wrap past the last cell, erasure by backward
// shift inside and across them, growth across rebuilds, ids at the int64 extremes, and
// a long random run against std::unordered_map. Ids are looked up through positions
// (find_for_insert/insert_at, locate/erase_at), as the public book does.

#include "order_slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <unordered_map>
#include <vector>

namespace mbo::venue {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr unsigned kFreshBits = 6;  // a new map has 64 cells

// The map's home cell for an id in a table of 2^bits cells, to build ids that collide.
std::size_t home_of(std::int64_t id, unsigned bits) {
  auto x = static_cast<std::uint64_t>(id);
  x ^= x >> 29U;
  return static_cast<std::size_t>((x * 0x9E3779B97F4A7C15ULL) >> (64U - bits));
}

// The first `count` positive ids whose home in a fresh map is `home`.
std::vector<std::int64_t> ids_at_home(std::size_t home, std::size_t count) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; ids.size() < count; ++id) {
    if (home_of(id, kFreshBits) == home) ids.push_back(id);
  }
  return ids;
}

using Model = std::unordered_map<std::int64_t, std::uint32_t>;

// OrderSlots keeps no ids: it confirms a match in the caller's pool. This stands in for
// the pool, holding the id of each slot in use (slots must differ between live ids).
class Slots {
 public:
  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] std::uint32_t find(std::int64_t id) const { return slots_.find(id, id_of()); }
  void insert(std::int64_t id, std::uint32_t slot) {
    std::size_t cell = 0;
    ASSERT_EQ(slots_.find_for_insert(id, id_of(), cell), kNoSlot) << "id " << id << " is live";
    slots_.insert_at(cell, id, slot);
    ids_[slot] = id;
  }
  void erase(std::int64_t id) {
    const std::size_t position = slots_.locate(id, id_of());
    ASSERT_NE(position, OrderSlots::kNoPosition) << "id " << id << " is not live";
    ids_.erase(slots_.slot_at(position));
    slots_.erase_at(position);
  }
  void clear() {
    slots_.clear();
    ids_.clear();
  }

 private:
  struct IdOf {
    const std::unordered_map<std::uint32_t, std::int64_t>* ids;
    std::int64_t operator()(std::uint32_t slot) const { return ids->at(slot); }
  };
  [[nodiscard]] IdOf id_of() const { return IdOf{&ids_}; }

  OrderSlots slots_;
  std::unordered_map<std::uint32_t, std::int64_t> ids_;
};

// Every id of `pool` is found with its slot, or not found if the model lacks it.
void expect_agrees(const Slots& slots, const Model& model, const std::vector<std::int64_t>& pool) {
  ASSERT_EQ(slots.size(), model.size());
  for (const std::int64_t id : pool) {
    const auto it = model.find(id);
    ASSERT_EQ(slots.find(id), it == model.end() ? kNoSlot : it->second) << "id " << id;
  }
}

TEST(OrderSlots, EmptyMapFindsNothingNotEvenIdZero) {
  const Slots slots;
  EXPECT_EQ(slots.size(), 0U);
  for (const std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}, kMin, kMax}) {
    EXPECT_EQ(slots.find(id), kNoSlot) << id;
  }
}

TEST(OrderSlots, ExtremeAndNegativeIds) {
  const std::vector<std::int64_t> ids = {kMin,     kMax,         0,        -1, kMin + 1,
                                         kMax - 1, -(1LL << 29), 1LL << 29};
  Slots slots;
  Model model;
  std::uint32_t slot = 0;
  for (const std::int64_t id : ids) {
    slots.insert(id, slot);
    model[id] = slot;
    slot += 7;
  }
  expect_agrees(slots, model, ids);
  for (const std::int64_t id : {std::int64_t{0}, kMin, kMax}) {
    slots.erase(id);
    model.erase(id);
    expect_agrees(slots, model, ids);
  }
  slots.insert(0, kNoSlot - 1);  // the largest slot there is
  model[0] = kNoSlot - 1;
  expect_agrees(slots, model, ids);
}

// A probe run from cell 62 past the last cell into cells 0 to 4: ids at home 62, 63
// (three), 0 (two) and 1. Every order of erasing them must keep the rest findable.
TEST(OrderSlots, EraseInEveryOrderAcrossTheWrap) {
  std::vector<std::int64_t> ids = ids_at_home(62, 1);
  for (const auto& [home, count] : {std::pair{63, 3}, std::pair{0, 2}, std::pair{1, 1}}) {
    const std::vector<std::int64_t> more =
        ids_at_home(static_cast<std::size_t>(home), static_cast<std::size_t>(count));
    ids.insert(ids.end(), more.begin(), more.end());
  }
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::size_t orders = 0;
  do {
    Slots slots;
    Model model;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      slots.insert(ids[i], static_cast<std::uint32_t>(i));
      model[ids[i]] = static_cast<std::uint32_t>(i);
    }
    for (const std::size_t i : order) {
      slots.erase(ids[i]);
      model.erase(ids[i]);
      expect_agrees(slots, model, ids);
      ASSERT_FALSE(HasFatalFailure()) << "erase order number " << orders;
    }
    // The emptied run takes new members again.
    slots.insert(ids[3], 99);
    EXPECT_EQ(slots.find(ids[3]), 99U);
    ++orders;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 5040U);
}

// A run of ids at one home interleaved with ids at the next cells: erasing from the
// middle of the run must pull later members back past the hole, but never a member
// whose home lies after the hole.
TEST(OrderSlots, BackwardShiftKeepsMembersAtOrAfterTheirHome) {
  const std::vector<std::int64_t> at10 = ids_at_home(10, 3);
  const std::vector<std::int64_t> at11 = ids_at_home(11, 1);
  const std::vector<std::int64_t> at13 = ids_at_home(13, 2);
  // Cells 10, 11, 12: home 10; cell 13: home 11; cells 14, 15: home 13.
  const std::vector<std::int64_t> ids = {at10[0], at10[1], at10[2], at11[0], at13[0], at13[1]};
  for (std::size_t victim = 0; victim < ids.size(); ++victim) {
    Slots slots;
    Model model;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      slots.insert(ids[i], static_cast<std::uint32_t>(i));
      model[ids[i]] = static_cast<std::uint32_t>(i);
    }
    slots.erase(ids[victim]);
    model.erase(ids[victim]);
    expect_agrees(slots, model, ids);
  }
}

TEST(OrderSlots, GrowthAcrossRebuildsKeepsEveryId) {
  Slots slots;
  Model model;
  std::vector<std::int64_t> pool;
  for (std::int64_t i = 0; i < 600; ++i) {
    // Consecutive ids, their negatives and ids one 2^29 step apart.
    for (const std::int64_t id : {i, -i - 1, (i + 1) << 29}) {
      slots.insert(id, static_cast<std::uint32_t>(pool.size()));
      model[id] = static_cast<std::uint32_t>(pool.size());
      pool.push_back(id);
    }
    expect_agrees(slots, model, pool);
    ASSERT_FALSE(HasFatalFailure()) << "after " << slots.size() << " ids";
  }
  expect_agrees(slots, model, pool);
  slots.clear();
  model.clear();
  expect_agrees(slots, model, pool);
  slots.insert(pool[5], 1);
  model[pool[5]] = 1;
  expect_agrees(slots, model, pool);
}

// Inserts and erases over a mixed pool of ids: the map grows to a few thousand ids
// through many rebuilds, then drains to empty, agreeing with std::unordered_map.
TEST(OrderSlots, RandomRunAgreesWithAHashMap) {
  std::vector<std::int64_t> pool = {0, -1, 1, kMin, kMax, kMin + 1, kMax - 1};
  for (std::int64_t i = 2; i < 2500; ++i) pool.push_back(i % 3 == 0 ? -i : i * 1'000'003);
  for (const std::size_t home : {0U, 31U, 63U}) {
    const std::vector<std::int64_t> more = ids_at_home(home, 8);
    pool.insert(pool.end(), more.begin(), more.end());
  }
  std::sort(pool.begin(), pool.end());
  pool.erase(std::unique(pool.begin(), pool.end()), pool.end());

  std::mt19937_64 random(20240917);
  std::uint32_t next_slot = 0;
  Slots slots;
  Model model;
  for (const unsigned insert_percent : {80U, 20U}) {
    for (int step = 0; step < 12'000; ++step) {
      const std::int64_t id = pool[random() % pool.size()];
      const bool present = model.contains(id);
      if (random() % 100 < insert_percent) {
        if (present) continue;
        const auto slot = next_slot++;  // a pool slot of its own
        slots.insert(id, slot);
        model[id] = slot;
      } else {
        if (!present) continue;
        slots.erase(id);
        model.erase(id);
      }
      ASSERT_EQ(slots.size(), model.size());
      ASSERT_EQ(slots.find(id), present ? kNoSlot : model.at(id)) << "step " << step;
      if (step % 1000 == 0) {
        expect_agrees(slots, model, pool);
        ASSERT_FALSE(HasFatalFailure()) << "step " << step;
      }
    }
    expect_agrees(slots, model, pool);
  }
  for (const std::int64_t id : pool) {
    if (model.erase(id) > 0) slots.erase(id);
  }
  expect_agrees(slots, model, pool);
}

// Overflow counts stick at their limit once 255 ids have been pushed past a bucket at
// once. With every bucket stuck there, a lookup of a missing id must still end (after
// one lap of the table), and ids placed since must still be found.
TEST(OrderSlots, LookupsEndWhenEveryOverflowCountIsStuck) {
  constexpr unsigned kBits = 10;  // 1024 cells, 128 buckets
  constexpr std::size_t kBuckets = std::size_t{1} << (kBits - 3);
  constexpr std::size_t kPerBucket = 8 + 255;  // a full bucket, and its count at the limit
  // Ids by home bucket (a bucket's home is the top bits of the cell's).
  std::vector<std::vector<std::int64_t>> by_bucket(kBuckets);
  std::size_t filled = 0;
  for (std::int64_t id = 1; filled < kBuckets; ++id) {
    std::vector<std::int64_t>& ids = by_bucket[home_of(id, kBits - 3)];
    if (ids.size() == kPerBucket) continue;
    ids.push_back(id);
    if (ids.size() == kPerBucket) ++filled;
  }
  std::vector<std::int64_t> id_of_slot;
  const auto id_of = [&id_of_slot](std::uint32_t slot) { return id_of_slot.at(slot); };
  OrderSlots slots;
  const auto insert = [&](std::int64_t id) {
    std::size_t cell = 0;
    ASSERT_EQ(slots.find_for_insert(id, id_of, cell), kNoSlot) << id;
    slots.insert_at(cell, id, static_cast<std::uint32_t>(id_of_slot.size()));
    id_of_slot.push_back(id);
  };
  const auto erase = [&](std::int64_t id) {
    const std::size_t position = slots.locate(id, id_of);
    ASSERT_NE(position, OrderSlots::kNoPosition) << id;
    slots.erase_at(position);
  };
  // Grow the table to 1024 cells (it never shrinks), then fill and empty it bucket by
  // bucket, each bucket's ids crowding it past its count's limit.
  for (std::int64_t id = -1; id >= -400; --id) insert(id);
  for (std::int64_t id = -1; id >= -400; --id) erase(id);
  ASSERT_EQ(slots.cell_count(), std::size_t{1} << kBits);
  for (const std::vector<std::int64_t>& ids : by_bucket) {
    for (const std::int64_t id : ids) insert(id);
    for (const std::int64_t id : ids) erase(id);
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_EQ(slots.cell_count(), std::size_t{1} << kBits);
  ASSERT_EQ(slots.size(), 0U);
  for (const std::int64_t id : {std::int64_t{0}, kMin, kMax, by_bucket[5][0]}) {
    EXPECT_EQ(slots.find(id, id_of), kNoSlot) << id;
  }
  insert(by_bucket[7][3]);
  EXPECT_EQ(slots.find(by_bucket[7][3], id_of), id_of_slot.size() - 1);
}

}  // namespace
}  // namespace mbo::venue
