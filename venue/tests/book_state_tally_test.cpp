// The book-state tally a replay keeps: locked and crossed events and time, the first and
// last times, gaps and steps back, at the edges of the int64 times and prices (an empty
// side and a level at the far end of the int64 prices must not be taken for each other).

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "venue_model.h"
#include "venue_test_util.h"

namespace mbo::venue {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kGap = static_cast<std::int64_t>(BookStateTally::kGapNs);

// Adds have size 1, the size cancel_at() takes off, so one cancel removes the whole order.
VenueEvent add_at(std::int64_t ts_ns, char side, std::int64_t price, std::int64_t order_id) {
  return {ts_ns, kAdd, static_cast<std::uint8_t>(side), price, 1, order_id};
}
// Side and price are fixed whatever the order's own are, so a case may cancel an ask with this
// too: the id alone has to pick the order.
VenueEvent cancel_at(std::int64_t ts_ns, std::int64_t order_id) {
  return {ts_ns, kCancel, 'B', 0, 1, order_id};
}

struct TallyCase {
  const char* name;
  std::vector<VenueEvent> events;
  BookStateTally expected;  // longest_gaps compared up to longest_gap_count
};

// Covers the fields that every case sets; the rest keep their defaults until a case overrides
// them.
BookStateTally tally(std::uint64_t events, std::int64_t first_ns, std::int64_t last_ns) {
  BookStateTally t;
  t.events = events;
  t.first_ns = first_ns;
  t.last_ns = last_ns;
  return t;
}

std::vector<TallyCase> cases() {
  std::vector<TallyCase> out;
  // A lone event has no predecessor to measure a pause from, so 5 is both the first and the last
  // time.
  out.push_back({"the first event sets the first time, even one below a gap",
                 {add_at(5, 'B', 100, 1)},
                 tally(1, 5, 5)});
  {
    // The first time is that of the first event, not the smallest: it stays kMax although the
    // second event is at kMin.
    BookStateTally t = tally(3, kMax, kMax);
    t.backward_steps = 1;
    t.gap_count = 1;
    // From kMin to kMax is 2^64 - 1 ns, which fits only an unsigned length; a signed subtraction
    // would overflow. The step back before it counts as a backward step, not as a gap.
    t.longest_gaps[0] = {kMin, std::numeric_limits<std::uint64_t>::max()};
    t.longest_gap_count = 1;
    out.push_back(
        {"a step back across the whole int64 range, then forward again",
         {add_at(kMax, 'B', 100, 1), add_at(kMin, 'B', 100, 2), add_at(kMax, 'B', 100, 3)},
         t});
  }
  {
    BookStateTally t = tally(4, 0, 2 * kGap);
    t.gap_count = 1;
    // The pauses are kGap - 1, kGap + 1 and 0, so only the middle one counts, and it starts at the
    // second event's time.
    t.longest_gaps[0] = {kGap - 1, static_cast<std::uint64_t>(kGap + 1)};
    t.longest_gap_count = 1;
    out.push_back({"a pause one short of a gap is none, one of a gap or more is",
                   {add_at(0, 'B', 100, 1), add_at(kGap - 1, 'B', 100, 2),
                    add_at(2 * kGap, 'B', 100, 3), add_at(2 * kGap, 'B', 100, 4)},
                   t});
  }
  {
    // Event by event: 10 open, 20 locked at 100, 25 crossed (bid 101 over ask 100), 40 locked
    // again once the bid at 101 leaves, 45 open as the ask leaves. Each state's time is charged up
    // to the next event, giving 10 ns locked and 15 ns crossed.
    BookStateTally t = tally(5, 10, 45);
    t.locked_events = 2;
    t.crossed_events = 1;
    t.locked_ns = (25 - 20) + (45 - 40);
    t.crossed_ns = 40 - 25;
    // Event indexes count from 0, so the third event is 2.
    t.first_crossed_event = 2;
    t.first_crossed_ns = 25;
    out.push_back({"locked and crossed time runs to the next event",
                   {add_at(10, 'B', 100, 1), add_at(20, 'A', 100, 2), add_at(25, 'B', 101, 3),
                    cancel_at(40, 3), cancel_at(45, 2)},
                   t});
  }
  {
    // Locked time stays 0, since no event follows the one that locks the book. Were an empty bid
    // side represented by kMin itself, the first event would already count as locked.
    BookStateTally t = tally(2, 1, 2);
    t.locked_events = 1;
    out.push_back({"an ask at the lowest int64 price with no bid is open; a bid there locks",
                   {add_at(1, 'A', kMin, 1), add_at(2, 'B', kMin, 2)},
                   t});
    // The mirror case expects the same tally, with kMax as the price an empty ask side could be
    // mistaken for.
    out.push_back({"a bid at the highest int64 price with no ask is open; an ask there locks",
                   {add_at(1, 'B', kMax, 1), add_at(2, 'A', kMax, 2)},
                   t});
  }
  {
    // The spread here does not fit in an int64, so the prices have to be compared, not subtracted.
    // The book is crossed from time 2 until the cancel at 3, hence 1 ns.
    BookStateTally t = tally(3, 1, 3);
    t.crossed_events = 1;
    t.crossed_ns = 1;
    t.first_crossed_event = 1;
    t.first_crossed_ns = 2;
    out.push_back({"both ends of the int64 prices cross, and the crossing ends",
                   {add_at(1, 'A', kMin, 1), add_at(2, 'B', kMax, 2), cancel_at(3, 2)},
                   t});
  }
  return out;
}

// Compares field by field, so that a failure names the field that differs.
void expect_tally(const BookStateTally& actual, const BookStateTally& expected) {
  EXPECT_EQ(actual.events, expected.events);
  EXPECT_EQ(actual.locked_events, expected.locked_events);
  EXPECT_EQ(actual.crossed_events, expected.crossed_events);
  EXPECT_EQ(actual.locked_ns, expected.locked_ns);
  EXPECT_EQ(actual.crossed_ns, expected.crossed_ns);
  EXPECT_EQ(actual.first_crossed_event, expected.first_crossed_event);
  EXPECT_EQ(actual.first_crossed_ns, expected.first_crossed_ns);
  EXPECT_EQ(actual.first_ns, expected.first_ns);
  EXPECT_EQ(actual.last_ns, expected.last_ns);
  EXPECT_EQ(actual.gap_count, expected.gap_count);
  EXPECT_EQ(actual.backward_steps, expected.backward_steps);
  // A count mismatch ends this helper before the loop, which would otherwise compare entries that
  // one of the tallies does not hold.
  ASSERT_EQ(actual.longest_gap_count, expected.longest_gap_count);
  for (std::size_t i = 0; i < expected.longest_gap_count; ++i) {
    EXPECT_EQ(actual.longest_gaps[i].start_ns, expected.longest_gaps[i].start_ns);
    EXPECT_EQ(actual.longest_gaps[i].length_ns, expected.longest_gaps[i].length_ns);
  }
}

// Each case event by event and as one replay: the two paths share the tally's code, and
// must agree with it.
TEST(BookStateTally, EdgesOfTimesAndPrices) {
  for (const TallyCase& c : cases()) {
    SCOPED_TRACE(c.name);
    VenueModel one_by_one;
    for (const VenueEvent& e : c.events) one_by_one.apply(e);
    expect_tally(one_by_one.book_states(), c.expected);
    EXPECT_EQ(one_by_one.check_invariants(), "");

    testing::StreamColumns columns;
    for (const VenueEvent& e : c.events) columns.push(e);
    // A fresh model, so that nothing tallied by the event-by-event run carries over into the
    // replay's result.
    VenueModel replayed;
    std::size_t row = 0;
    replayed.replay(columns.view(), row, columns.ts_ns.size(), false);
    expect_tally(replayed.book_states(), c.expected);
  }
}

// An uncross started while the tally is on its steady path (open book, events close
// together) still turns `matching` true at the first open event after it, and only then.
TEST(BookStateTally, UncrossStartedOnTheSteadyPathEndsAtTheNextOpenBook) {
  BookStateTally t;
  for (std::int64_t ts = 1; ts <= 3; ++ts) t.record_open(t.last_ns, ts);
  t.matching = false;
  t.record_open(t.last_ns, 4);  // no uncross: matching stays off
  EXPECT_FALSE(t.matching);
  t.start_uncross();
  t.record(t.last_ns, 5, 100, 99);  // the uncross's execution sees a crossed book
  EXPECT_FALSE(t.matching);
  EXPECT_EQ(t.crossed_events_not_matching, 1U);
  t.record_open(t.last_ns, 6);
  EXPECT_TRUE(t.matching);
  EXPECT_FALSE(t.uncrossing());

  t.matching = false;
  t.record_open(t.last_ns, 7);
  t.start_uncross();
  t.record_open(t.last_ns, 8);  // straight from the steady path
  EXPECT_TRUE(t.matching);
  t.matching = false;
  t.start_uncross();
  t.end_uncross();  // a phase entered instead
  t.record_open(t.last_ns, 9);
  EXPECT_FALSE(t.matching);
  EXPECT_EQ(t.events, 9U);
}

}  // namespace
}  // namespace mbo::venue
