#include "public_book.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mbo::venue {

void PublicBook::grow(std::uint32_t slot, std::int32_t amount) {
  PublicOrder& order = entry(slot);
  order.size += amount;
  side(order.side()).find(price_of(slot))->size += amount;
}

void PublicBook::clear() {
  bids_.clear();
  asks_.clear();
  // The pool keeps its memory for the orders that follow.
  used_ = 0;
  // Slots are handed out from 0 again, so a kept free list would give some out twice. The anchor
  // can stay: the first add to an empty book replaces it.
  free_head_ = kNoSlot;
  slots_.clear();
  far_prices_.clear();
}

void PublicBook::copy_from(const PublicBook& other) {
  if (&other == this) return;
  try {
    // The pool first: its growth is what most often asks for memory.
    if (pool_.capacity() < other.used_) pool_.grow_to(other.pool_.capacity());
    if (other.used_ != 0) {
      std::memcpy(static_cast<void*>(pool_.data()), other.pool_.data(),
                  std::size_t{other.used_} * sizeof(PublicOrder));
    }
    used_ = other.used_;
    free_head_ = other.free_head_;
    bids_ = other.bids_;
    asks_ = other.asks_;
    slots_ = other.slots_;
    anchor_ = other.anchor_;
    far_prices_ = other.far_prices_;
  } catch (...) {
    clear();
    throw;
  }
  // What own aggressive orders took belongs to the book's own orders, which stay behind.
  for (BookSide* side : {&bids_, &asks_}) {
    side->walk_mut([](std::int64_t, PublicLevel& level) {
      level.taken = 0;
      return true;
    });
  }
}

std::uint32_t PublicBook::fresh_slot() {
  if (used_ == pool_.capacity()) {
    // kNoSlot is never a slot.
    const std::size_t capacity = pool_.capacity() == 0 ? kFirstSlots : 2 * pool_.capacity();
    if (capacity > kNoSlot) throw std::bad_alloc();
    pool_.grow_to(capacity);
  }
  // Storage only until now: the slot's order begins here.
  ::new (static_cast<void*>(&entry(used_))) PublicOrder{};
  return used_++;
}

void PublicBook::keep_far_price(std::uint32_t slot, std::int64_t price) {
  far_prices_[slot] = price;
}

std::uint32_t PublicBook::front(char side, std::int64_t price) const {
  const PublicLevel* level = this->side(side).find(price);
  return level == nullptr ? kNoSlot : level->head;
}

std::int64_t PublicBook::size_ahead(char side, std::int64_t price, std::uint64_t seq) const {
  std::int64_t ahead = 0;
  // Sequence numbers rise towards the back, so the walk stops early: with 3, 5, 9 queued, seq 7
  // sums the first two.
  for (std::uint32_t slot = front(side, price); slot != kNoSlot && entry(slot).seq() < seq;
       slot = entry(slot).next) {
    ahead += entry(slot).size;
  }
  return ahead;
}

}  // namespace mbo::venue
