#include "public_book.h"

#include <algorithm>

namespace mbo::venue {

void PublicBook::grow(std::uint32_t slot, std::int32_t amount) {
  PublicOrder& order = pool_[slot];
  order.size += amount;
  side(order.side).find(order.price)->size += amount;
}

void PublicBook::clear() {
  bids_.clear();
  asks_.clear();
  pool_.clear();
  free_head_ = kNoSlot;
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
