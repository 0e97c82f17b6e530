// OrderIndex at its edges: every growth threshold of the table, ids whose hashes
// crowd (strides of powers of two, the int64 limits, hundreds of ids with one home
// bucket), erasure in several orders and reuse after erasure. Each case runs against
// a std::map oracle, with the table's own invariant check after each step.

#include "order_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "entry_pool.h"

namespace mbo::detail {
namespace {

// An index over nodes of its own pool, and the oracle it must agree with.
class IndexModel {
 public:
  void insert(std::int64_t id) {
    const std::uint32_t node = pool_.allocate();
    pool_[node].order_id = id;
    const auto it = nodes_.find(id);
    const std::uint32_t expected_old = it == nodes_.end() ? kNoNode : it->second;
    ASSERT_EQ(index_.exchange(id, node, pool_), expected_old) << "insert " << id;
    nodes_[id] = node;
  }
  void erase(std::int64_t id) {
    // erase() requires a present id; a lost one fails here instead of corrupting memory.
    ASSERT_NE(index_.find(id, pool_), kNoNode) << "erase " << id;
    index_.erase(id, pool_);
    nodes_.erase(id);
  }
  // Every id present is found at its node, the absent ones are not, and the table is
  // sound.
  void verify(const std::vector<std::int64_t>& absent) {
    ASSERT_NO_THROW(index_.check_invariants(pool_));
    ASSERT_EQ(index_.size(), nodes_.size());
    for (const auto& [id, node] : nodes_) ASSERT_EQ(index_.find(id, pool_), node) << id;
    for (const std::int64_t id : absent) {
      if (!nodes_.contains(id)) {
        ASSERT_EQ(index_.find(id, pool_), kNoNode) << id;
      }
    }
    std::size_t visited = 0;
    index_.for_each([&](std::uint32_t /*node*/) { ++visited; });
    ASSERT_EQ(visited, nodes_.size());
  }

 private:
  EntryPool pool_;
  OrderIndex index_;
  std::map<std::int64_t, std::uint32_t> nodes_;
};

std::vector<std::int64_t> ids(std::int64_t first, std::int64_t stride, std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(first) +
                                            static_cast<std::uint64_t>(stride) * i));
  }
  return out;
}

// Ids whose tags agree in their top 7 bits (the index's hash, computed here again):
// in a table of up to 2^10 slots (128 buckets) they all have one home bucket, so they
// spill over many buckets and the home's overflow count passes its limit.
std::vector<std::int64_t> one_home_ids(std::size_t count) {
  std::vector<std::int64_t> out;
  for (std::uint64_t id = 1; out.size() < count; ++id) {
    const std::uint64_t x = id ^ (id >> 29U);
    if ((x * 0x9E3779B97F4A7C15ULL) >> 57U == 0) out.push_back(static_cast<std::int64_t>(id));
  }
  return out;
}

struct IdCase {
  const char* name;
  std::vector<std::int64_t> ids;
};

std::vector<IdCase> id_cases() {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::vector<IdCase> cases;
  // The table starts at 16 slots and doubles before an insert would pass half full:
  // 8 ids fit in 16 slots, 16 in 32, 32 in 64; one more grows it.
  for (const std::size_t count : {7U, 8U, 9U, 16U, 17U, 32U, 33U, 65U, 1000U}) {
    cases.push_back({"consecutive", ids(1, 1, count)});
  }
  cases.push_back({"stride 2^29 (the hash folds at bit 29)", ids(0, std::int64_t{1} << 29, 200)});
  cases.push_back({"stride 2^32", ids(7, std::int64_t{1} << 32, 200)});
  cases.push_back({"own ids", ids(1'000'000'000, 1, 300)});
  cases.push_back({"int64 limits", {kMax, kMin, kMax - 1, kMin + 1, 0, -1, 1}});
  cases.push_back({"one home bucket", one_home_ids(300)});
  return cases;
}

TEST(OrderIndex, GrowthAndLookupsAroundEveryThreshold) {
  for (const IdCase& c : id_cases()) {
    SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.ids.size()) + " ids");
    IndexModel model;
    for (const std::int64_t id : c.ids) model.insert(id);
    model.verify({-5, 424242});
    for (const std::int64_t id : c.ids) model.insert(id);  // re-pointing keeps the size
    model.verify({});
  }
}

// Past 2^17 slots the table fills to 5/8 instead of half: 65536 ids fit in 2^17 slots,
// one more grows the table to 2^18 slots, which hold 163840. (Too large for the erase
// orders below, whose checks cost the square of the count.)
TEST(OrderIndex, GrowthAroundTheChangeOfLoadLimit) {
  for (const std::size_t count : {65'536U, 65'537U, 163'840U, 163'841U}) {
    SCOPED_TRACE(std::to_string(count) + " ids");
    IndexModel model;
    for (const std::int64_t id : ids(1, 1, count)) model.insert(id);
    model.verify({0, static_cast<std::int64_t>(count) + 1});
  }
}

// Erasure keeps the overflow counts: after erasing in any order every remaining id is
// still reachable, and erased ids can come back.
TEST(OrderIndex, EraseInEveryOrderThenReuse) {
  for (const IdCase& c : id_cases()) {
    for (const char* order : {"forward", "backward", "shuffled"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(c.ids.size()) + " ids, " + order);
      std::vector<std::int64_t> sequence = c.ids;
      if (std::string(order) == "backward") std::reverse(sequence.begin(), sequence.end());
      if (std::string(order) == "shuffled") {
        std::shuffle(sequence.begin(), sequence.end(), std::mt19937_64(3));
      }
      IndexModel model;
      for (const std::int64_t id : c.ids) model.insert(id);
      for (std::size_t i = 0; i < sequence.size(); ++i) {
        model.erase(sequence[i]);
        // Verifying after each erase costs the square of the count: every 7th suffices.
        if (i % 7 == 0 || i + 1 == sequence.size()) model.verify(sequence);
      }
      for (const std::int64_t id : sequence) model.insert(id);
      model.verify({});
    }
  }
}

TEST(OrderIndex, ChurnAtSteadyLoadKeepsTheTableSound) {
  IndexModel model;
  std::mt19937_64 random(11);
  std::vector<std::int64_t> live;
  for (int step = 0; step < 20'000; ++step) {
    if (live.size() < 300 || random() % 2 == 0) {
      live.push_back(static_cast<std::int64_t>(random() % 5'000));
      model.insert(live.back());
    } else {
      const std::int64_t id = live[random() % live.size()];
      model.erase(id);
      // Every copy of the id leaves the list: it is gone from the index.
      std::erase(live, id);
    }
    if (step % 500 == 0) model.verify({});
  }
  model.verify({});
}

// Overflow counts stick at their limit once 255 entries have been pushed past a bucket
// at once. With every bucket of a 1024-slot table stuck there, a lookup of a missing id
// must still end (after one lap of the table), and ids placed since must be found.
TEST(OrderIndex, LookupsEndWhenEveryOverflowCountIsStuck) {
  constexpr std::size_t kBuckets = 128;        // a table of 2^10 slots
  constexpr std::size_t kPerBucket = 8 + 255;  // a full bucket, and its count at the limit
  std::vector<std::vector<std::int64_t>> by_bucket(kBuckets);
  std::size_t filled = 0;
  for (std::uint64_t id = 1; filled < kBuckets; ++id) {
    const std::uint64_t x = id ^ (id >> 29U);
    std::vector<std::int64_t>& ids = by_bucket[(x * 0x9E3779B97F4A7C15ULL) >> 57U];
    if (ids.size() == kPerBucket) continue;
    ids.push_back(static_cast<std::int64_t>(id));
    if (ids.size() == kPerBucket) ++filled;
  }
  IndexModel model;
  // 300 entries grow the table to 1024 slots (it never shrinks; it holds 512), then
  // each bucket's ids crowd it past its count's limit and leave again.
  for (std::int64_t id = -1; id >= -300; --id) model.insert(id);
  for (std::int64_t id = -1; id >= -300; --id) model.erase(id);
  for (const std::vector<std::int64_t>& ids : by_bucket) {
    for (const std::int64_t id : ids) model.insert(id);
    for (const std::int64_t id : ids) model.erase(id);
    ASSERT_FALSE(HasFatalFailure());
  }
  model.verify({0, -1, by_bucket[5][0], std::numeric_limits<std::int64_t>::max()});
  model.insert(by_bucket[7][3]);
  model.verify({by_bucket[7][4]});
}

}  // namespace
}  // namespace mbo::detail
