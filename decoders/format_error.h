// The one error the decoders throw for input they cannot turn into venue actions: where in
// the input (the header, "record 12", "message 3 (byte 40)", "zstd frame 1") and what is wrong.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace mbo::decoders {

class FormatError : public std::runtime_error {
 public:
  // `file`: which of the reader's inputs is damaged (0: the main one; LOBSTER's orderbook
  // file is 1).
  FormatError(std::string where, std::string problem, int file = 0)
      : std::runtime_error(where + ": " + problem),
        where_(std::move(where)),
        problem_(std::move(problem)),
        file_(file) {}

  [[nodiscard]] const std::string& where() const { return where_; }
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] int file() const { return file_; }

 private:
  std::string where_;
  std::string problem_;
  int file_;
};

}  // namespace mbo::decoders
