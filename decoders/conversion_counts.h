// Named tallies of what a conversion did and passed over ("fills", "unknown_order_events").
// A name is reported once it has been counted, even by 0, as the Python conversions do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mbo::decoders {

template <std::size_t N>
class ConversionCounts {
 public:
  explicit ConversionCounts(const std::array<const char*, N>& names) : names_(names) {}

  void add(std::size_t which, std::int64_t amount = 1) {
    values_[which] += amount;
    present_[which] = true;
  }

  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> named() const {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (std::size_t i = 0; i < N; ++i) {
      if (present_[i]) out.emplace_back(names_[i], values_[i]);
    }
    return out;
  }

 private:
  std::array<const char*, N> names_;
  std::array<std::int64_t, N> values_{};
  std::array<bool, N> present_{};
};

}  // namespace mbo::decoders
