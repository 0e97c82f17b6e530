// Market-by-order events: the action vocabulary, the clock, and add/cancel/modify.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "testing/engine_test_util.h"

namespace mbo {
namespace {

using testing::add;
using testing::apply_all;
using testing::cancel;
using testing::EngineKindNames;
using testing::EngineKinds;
using testing::EngineOf;
using testing::Event;
using testing::modify;
using testing::PeerOf;

// Replays short event lists through each engine in EngineKinds and checks what they leave behind.
// The first tests cover which action words and codes are accepted and what a rejected event does
// to the clock; the rest are tables of add, cancel and modify cases. Each table row goes through
// check_case(), which builds a fresh engine, applies the events by code and compares three views
// that can differ: the aggregated levels, the record of public order 1, and one queue.
template <typename Kind>
class ActionCode : public ::testing::Test {};
TYPED_TEST_SUITE(ActionCode, EngineKinds, EngineKindNames);

TYPED_TEST(ActionCode, AcceptsExactlyTheFourWords) {
  EXPECT_EQ(EngineOf<TypeParam>::action_code("add"), 'A');
  EXPECT_EQ(EngineOf<TypeParam>::action_code("cancel"), 'C');
  EXPECT_EQ(EngineOf<TypeParam>::action_code("modify"), 'M');
  EXPECT_EQ(EngineOf<TypeParam>::action_code("trade"), 'T');
  // Matching is exact in case, spacing and length. The explicit length 4 keeps the trailing NUL;
  // built from the literal alone, the string would end at the NUL, become plain "add" and be
  // accepted.
  for (const std::string& word :
       std::vector<std::string>{"Add", "add ", "", "ADD", "trad", std::string("add\0", 4)}) {
    SCOPED_TRACE(word);
    EXPECT_THROW_MSG(static_cast<void>(EngineOf<TypeParam>::action_code(word)), std::runtime_error,
                     "unknown MBO action");
  }
}

template <typename Kind>
class ApplyEvent : public ::testing::Test {};
TYPED_TEST_SUITE(ApplyEvent, EngineKinds, EngineKindNames);

TYPED_TEST(ApplyEvent, UnknownWordLeavesTheClock) {
  EngineOf<TypeParam> engine;
  engine.advance_time(7);
  // The word is translated before the clock is touched, so the stamp 500 is discarded with the
  // event and the time stays at 7.
  EXPECT_THROW_MSG(engine.apply_event(500, "Add", 'B', 100, 1, 1), std::runtime_error,
                   "unknown MBO action");
  EXPECT_EQ(engine.now_ns(), 7);
  EXPECT_EQ(engine.book_depth(1), BookDepth{});
}

TYPED_TEST(ApplyEvent, UnknownCodeStampsTheClockAndChangesNothingElse) {
  // 'B' is a side and not an action, 'a' has the wrong case, and 0xC1 and 0xD4 are 'A' and 'T'
  // with the top bit set, which a comparison of only the low seven bits would accept.
  for (const char code : {'B', 'a', '\0', static_cast<char>(0xC1), static_cast<char>(0xD4)}) {
    SCOPED_TRACE(static_cast<int>(code));
    EngineOf<TypeParam> engine;
    apply_all(engine, {add('B', 100, 3, 1)});
    EXPECT_THROW_MSG(engine.apply_event_code(500, code, 'B', 100, 3, 1), std::runtime_error,
                     "unknown MBO action");
    // Unlike an unknown word, an unknown code is rejected only after the event's time has been
    // stamped.
    EXPECT_EQ(engine.now_ns(), 500);
    EXPECT_EQ(engine.book_depth(5), (BookDepth{{{100, 3}}, {}}));
  }
}

TYPED_TEST(ApplyEvent, WordsDispatchLikeCodes) {
  EngineOf<TypeParam> engine;
  EXPECT_TRUE(engine.apply_event(1, "add", 'B', 100, 5, 1).empty());
  EXPECT_TRUE(engine.apply_event(2, "modify", 'B', 100, 8, 1).empty());
  EXPECT_TRUE(engine.apply_event(3, "cancel", 'B', 100, 2, 1).empty());
  EXPECT_TRUE(engine.apply_event(4, "trade", 'B', 100, 1, 0).empty());
  // The level runs 5 after the add, 8 after the modify (a new size), 6 after the cancel (an amount
  // to take off) and 5 after the trade of 1.
  EXPECT_EQ(engine.book_depth(5), (BookDepth{{{100, 5}}, {}}));
  EXPECT_EQ(engine.now_ns(), 4);
}

// Each row: events from an empty engine, then the expected book and the state of
// public order 1 (remaining size, or -1 when it is gone) and its queue at `queue_price`.
struct EventCase {
  const char* name;
  std::vector<Event> events;
  BookDepth book;
  std::int32_t order1_size;
  char queue_side;
  std::int64_t queue_price;
  std::vector<QueueEntry> queue;
};

template <typename Kind>
void check_case(const EventCase& c) {
  SCOPED_TRACE(c.name);
  EngineOf<Kind> engine;
  PeerOf<Kind> peer(engine);
  for (const Event& e : c.events) {
    EXPECT_TRUE(engine.apply_event_code(e.ts_ns, e.code, e.side, e.price_ticks, e.size, e.order_id)
                    .empty());
  }
  EXPECT_EQ(engine.book_depth(10), c.book);
  const std::optional<Order> order = peer.public_order(1);
  // Since -1 stands for a missing order, no case can expect it as a live size; other negative
  // sizes are legal, as the add case ending at -2 shows.
  EXPECT_EQ(order ? order->size : -1, c.order1_size);
  EXPECT_EQ(peer.queue(c.queue_side, c.queue_price), c.queue);
}

const QueueEntry kP1{false, 1};
const QueueEntry kP2{false, 2};

template <typename Kind>
class AddPublic : public ::testing::Test {};
TYPED_TEST_SUITE(AddPublic, EngineKinds, EngineKindNames);

TYPED_TEST(AddPublic, Cases) {
  // In the overwrite case the record of order 1 moves to 101 with size 5, while level 100 keeps
  // its 10 and queue 100 keeps an entry for id 1. Sizes are signed, so adding -2 to a level of 5
  // gives 3.
  const EventCase cases[] = {
      {"add rests at the back",
       {add('B', 100, 4, 2), add('B', 100, 5, 1)},
       {{{100, 9}}, {}},
       5,
       'B',
       100,
       {kP2, kP1}},
      {"add of an existing id overwrites without reducing its old level",
       {add('B', 100, 10, 1), add('B', 101, 5, 1)},
       {{{101, 5}, {100, 10}}, {}},
       5,
       'B',
       100,
       {kP1}},
      {"add of size 0 creates the order and the entry but no level",
       {add('B', 100, 0, 1)},
       {},
       0,
       'B',
       100,
       {kP1}},
      {"add of a negative size lowers an existing level",
       {add('B', 100, 5, 2), add('B', 100, -2, 1)},
       {{{100, 3}}, {}},
       -2,
       'B',
       100,
       {kP2, kP1}},
      {"a side byte other than B counts as ask but queues under its own byte",
       {add('S', 100, 4, 1)},
       {{}, {{100, 4}}},
       4,
       'S',
       100,
       {kP1}},
  };
  for (const EventCase& c : cases) check_case<TypeParam>(c);
}

template <typename Kind>
class CancelPublic : public ::testing::Test {};
TYPED_TEST_SUITE(CancelPublic, EngineKinds, EngineKindNames);

TYPED_TEST(CancelPublic, Cases) {
  // A known id loses at most its remaining size: a cancel of 9 against 5 lowers the level from 9
  // to 4. An unknown id takes the event's size off the event's level, so 7 - 7 erases the level
  // while order 2 still stands in the queue.
  const EventCase cases[] = {
      {"partial cancel keeps the queue place",
       {add('B', 100, 5, 1), add('B', 100, 4, 2), cancel('B', 100, 2, 1)},
       {{{100, 7}}, {}},
       3,
       'B',
       100,
       {kP1, kP2}},
      {"cancel beyond the remaining size removes only what is left",
       {add('B', 100, 5, 1), add('B', 100, 4, 2), cancel('B', 100, 9, 1)},
       {{{100, 4}}, {}},
       -1,
       'B',
       100,
       {kP2}},
      {"cancel uses the stored side and price, not the event's",
       {add('B', 100, 5, 1), add('A', 105, 3, 2), cancel('A', 105, 2, 1)},
       {{{100, 3}}, {{105, 3}}},
       3,
       'B',
       100,
       {kP1}},
      {"cancel of an unknown id reduces the event's level by the full size",
       {add('B', 100, 7, 2), cancel('B', 100, 3, 1)},
       {{{100, 4}}, {}},
       -1,
       'B',
       100,
       {kP2}},
      {"cancel of an unknown id reaching the aggregate erases the level",
       {add('B', 100, 7, 2), cancel('B', 100, 7, 1)},
       {},
       -1,
       'B',
       100,
       {kP2}},
      {"cancel of an unknown id on a price without a level changes nothing",
       {add('B', 100, 7, 2), cancel('B', 99, 7, 1)},
       {{{100, 7}}, {}},
       -1,
       'B',
       100,
       {kP2}},
  };
  for (const EventCase& c : cases) check_case<TypeParam>(c);
}

template <typename Kind>
class ModifyPublic : public ::testing::Test {};
TYPED_TEST_SUITE(ModifyPublic, EngineKinds, EngineKindNames);

TYPED_TEST(ModifyPublic, Cases) {
  // The event's size is the new remaining size. In place, the level moves by the difference, 11 +
  // (15 - 10) = 16, and the queue place is kept; a new price requeues at the back. Size 0 removes
  // the order only in place; after a move it stays queued with size 0.
  const EventCase cases[] = {
      {"modify of an unknown id adds it",
       {add('B', 100, 4, 2), modify('B', 100, 5, 1)},
       {{{100, 9}}, {}},
       5,
       'B',
       100,
       {kP2, kP1}},
      {"modify up in place keeps the queue place",
       {add('B', 100, 10, 1), add('B', 100, 1, 2), modify('B', 100, 15, 1)},
       {{{100, 16}}, {}},
       15,
       'B',
       100,
       {kP1, kP2}},
      {"modify down in place keeps the queue place",
       {add('B', 100, 10, 1), add('B', 100, 1, 2), modify('B', 100, 4, 1)},
       {{{100, 5}}, {}},
       4,
       'B',
       100,
       {kP1, kP2}},
      {"modify in place to 0 removes the order",
       {add('B', 100, 10, 1), add('B', 100, 1, 2), modify('B', 100, 0, 1)},
       {{{100, 1}}, {}},
       -1,
       'B',
       100,
       {kP2}},
      {"modify to another price goes to the back of the new queue",
       {add('B', 100, 10, 1), add('B', 101, 2, 2), modify('B', 101, 3, 1)},
       {{{101, 5}}, {}},
       3,
       'B',
       101,
       {kP2, kP1}},
      {"modify to the other side moves the order",
       {add('B', 100, 10, 1), modify('A', 100, 3, 1)},
       {{}, {{100, 3}}},
       3,
       'A',
       100,
       {kP1}},
      {"modify to another price with size 0 keeps a live order of size 0",
       {add('B', 100, 10, 1), add('B', 101, 2, 2), modify('B', 101, 0, 1)},
       {{{101, 2}}, {}},
       0,
       'B',
       101,
       {kP2, kP1}},
  };
  for (const EventCase& c : cases) check_case<TypeParam>(c);
}

TYPED_TEST(ModifyPublic, MovedOrderLeavesItsOldQueue) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  apply_all(engine, {add('B', 100, 10, 1), modify('B', 99, 10, 1)});
  // The queue itself must disappear with its last entry, not remain as an empty one.
  EXPECT_FALSE(peer.has_queue('B', 100));
}

TYPED_TEST(ModifyPublic, DeltaWrapsModulo2To32) {
  EngineOf<TypeParam> engine;
  PeerOf<TypeParam> peer(engine);
  // Remaining -2^31 modified to 1: the delta 1 - (-2^31) wraps to -2^31 + 1, so the
  // level is reduced by old - new, which wraps to 2^31 - 1.
  apply_all(engine, {add('B', 100, testing::kInt32Max, 2), add('B', 100, testing::kInt32Min, 1)});
  // 2147483647 + (-2147483648) is -1, so no level shows. Order 1 stays on record all the same, or
  // the modify below would act as an add.
  EXPECT_EQ(engine.book_depth(5), BookDepth{});
  // Order 3 brings the level to at most 5, and the modify then takes 2^31 - 1 off, which erases
  // it. Without the wrap the amount would be negative and the level would grow.
  apply_all(engine, {add('B', 100, 5, 3), modify('B', 100, 1, 1)});
  EXPECT_EQ(engine.book_depth(5), BookDepth{});
  EXPECT_EQ(peer.public_order(1)->size, 1);
}

}  // namespace
}  // namespace mbo
