/*
 * Reports changes of the public book by comparing it with a stored copy of its touch and first
 * levels. start() takes that copy as the baseline, and each check() renews the watched parts, so a
 * move undone between two checks goes unreported. Trades are flagged when noted instead.
 */
#include "market_watch.h"

namespace mbo::venue {

TopOfBook MarketWatch::top_of(const BookSide& bids, const BookSide& asks) {
  TopOfBook top;
  if (!bids.empty()) {
    top.bid = bids.best_key();
    top.bid_size = bids.find(bids.best_key())->size;
  }
  if (!asks.empty()) {
    top.ask = asks.best_key();
    top.ask_size = asks.find(asks.best_key())->size;
  }
  return top;
}

void MarketWatch::start(std::uint32_t mask, std::size_t depth_levels, const BookSide& bids,
                        const BookSide& asks) {
  mask_ = mask & kWatchMarket;
  // A depth of 0 is what turns the depth comparison off in check().
  depth_levels_ = (mask_ & kWatchDepth) != 0U ? depth_levels : 0;
  top_ = top_of(bids, asks);
  bids_.clear();
  asks_.clear();
  if (depth_levels_ > 0) {
    (void)refresh_depth(bids, bids_);
    (void)refresh_depth(asks, asks_);
  }
  trades_.clear();
  traded_ = false;
}

std::uint32_t MarketWatch::check(const BookSide& bids, const BookSide& asks) {
  std::uint32_t fired = 0;
  if ((mask_ & (kWatchTop | kWatchBestPrice)) != 0U) {
    const TopOfBook now = top_of(bids, asks);
    // A new price fires whichever of both bits are watched; a new size alone, say 5 to 7 at the
    // same bid, can fire only kWatchTop.
    if (now.bid != top_.bid || now.ask != top_.ask) fired |= mask_ & (kWatchTop | kWatchBestPrice);
    if (now.bid_size != top_.bid_size || now.ask_size != top_.ask_size) fired |= mask_ & kWatchTop;
    top_ = now;
  }
  if (depth_levels_ > 0) {
    // Both sides are refreshed, whatever the first says.
    const bool bids_changed = refresh_depth(bids, bids_);
    const bool asks_changed = refresh_depth(asks, asks_);
    if (bids_changed || asks_changed) fired |= kWatchDepth;
  }
  if (traded_) {
    fired |= kWatchTrades;
    // Only the flag is reset; the noted trades stay until take_trades().
    traded_ = false;
  }
  return fired;
}

bool MarketWatch::refresh_depth(const BookSide& side, DepthLevels& seen) const {
  bool changed = false;
  std::size_t i = 0;
  side.walk([&](std::int64_t price, const PublicLevel& level) {
    if (i == depth_levels_) return false;
    if (i == seen.size()) {
      seen.emplace_back(price, level.size);
      changed = true;
    } else if (seen[i].first != price || seen[i].second != level.size) {
      seen[i] = {price, level.size};
      changed = true;
    }
    ++i;
    return true;
  });
  // The side now has fewer levels than before: with 5 seen and 3 walked, the last 2 go.
  if (seen.size() > i) {
    seen.resize(i);
    changed = true;
  }
  return changed;
}

}  // namespace mbo::venue
