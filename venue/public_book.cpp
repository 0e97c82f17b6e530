#include "public_book.h"

#include <algorithm>

namespace mbo::venue {

std::uint32_t PublicBook::add(std::int64_t order_id, char side, std::int64_t price,
                              std::int32_t size, std::uint64_t seq) {
  std::uint32_t slot = 0;
  if (free_.empty()) {
    slot = static_cast<std::uint32_t>(pool_.size());
    pool_.emplace_back();
  } else {
    slot = free_.back();
    free_.pop_back();
  }
  PublicLevel& level = this->side(side).at_or_new(price);
  pool_[slot] = PublicOrder{order_id, price, seq, size, side, level.tail, kNoSlot};
  if (level.tail == kNoSlot) {
    level.head = slot;
  } else {
    pool_[level.tail].next = slot;
  }
  level.tail = slot;
  level.size += size;
  slots_.insert(order_id, slot);
  return slot;
}

void PublicBook::reduce(std::uint32_t slot, std::int32_t amount) {
  PublicOrder& order = pool_[slot];
  if (amount >= order.size) {
    remove(slot);
    return;
  }
  order.size -= amount;
  PublicLevel* level = side(order.side).find(order.price);
  level->size -= amount;
  release_taken(*level, slot == level->head, amount);
}

void PublicBook::release_taken(PublicLevel& level, bool at_front, std::int64_t amount) {
  // Own takers took from the front of the level. Size leaving the front order leaves that
  // taken part first; size leaving further back only caps it at what the level holds.
  if (at_front) {
    level.taken = std::max<std::int64_t>(0, level.taken - amount);
  } else {
    level.taken = std::min(level.taken, level.size);
  }
}

void PublicBook::grow(std::uint32_t slot, std::int32_t amount) {
  PublicOrder& order = pool_[slot];
  order.size += amount;
  side(order.side).find(order.price)->size += amount;
}

void PublicBook::remove(std::uint32_t slot) {
  PublicOrder& order = pool_[slot];
  BookSide& book_side = side(order.side);
  PublicLevel* level = book_side.find(order.price);
  const bool at_front = slot == level->head;
  unlink(slot, *level);
  level->size -= order.size;
  if (level->head == kNoSlot) {
    book_side.erase(order.price);
  } else {
    release_taken(*level, at_front, order.size);
  }
  slots_.erase(order.order_id);
  order.size = 0;
  free_.push_back(slot);
}

void PublicBook::unlink(std::uint32_t slot, PublicLevel& level) {
  PublicOrder& order = pool_[slot];
  if (order.prev == kNoSlot) {
    level.head = order.next;
  } else {
    pool_[order.prev].next = order.next;
  }
  if (order.next == kNoSlot) {
    level.tail = order.prev;
  } else {
    pool_[order.next].prev = order.prev;
  }
  order.prev = order.next = kNoSlot;
}

void PublicBook::clear() {
  bids_.clear();
  asks_.clear();
  pool_.clear();
  free_.clear();
  slots_.clear();
}

std::uint32_t PublicBook::front(char side, std::int64_t price) const {
  const PublicLevel* level = this->side(side).find(price);
  return level == nullptr ? kNoSlot : level->head;
}

std::int64_t PublicBook::size_ahead(char side, std::int64_t price, std::uint64_t seq) const {
  std::int64_t ahead = 0;
  for (std::uint32_t slot = front(side, price); slot != kNoSlot && pool_[slot].seq < seq;
       slot = pool_[slot].next) {
    ahead += pool_[slot].size;
  }
  return ahead;
}

}  // namespace mbo::venue
