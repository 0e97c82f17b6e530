// The one error the decoders throw for input they cannot turn into venue actions: where in
// the input (the header, "record 12", "message 3 (byte 40)", "zstd frame 1") and what is wrong.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace mbo::decoders {

class FormatError : public std::runtime_error {
 public:
  FormatError(std::string where, std::string problem)
      : std::runtime_error(where + ": " + problem),
        where_(std::move(where)),
        problem_(std::move(problem)) {}

  [[nodiscard]] const std::string& where() const { return where_; }
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  std::string where_;
  std::string problem_;
};

}  // namespace mbo::decoders
