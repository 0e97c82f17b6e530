// What the decoder fuzz targets check of every input: that a reader either refuses it with
// a FormatError or returns rows whose record numbers only grow, and that reading the same
// input in small chunks (with the tick from the whole read) gives the very same rows.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "event_chunk.h"
#include "format_error.h"
#include "tick_resolution.h"

namespace mbo::decoders::fuzzing {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "decoder fuzz check failed: %s\n", what);
  std::abort();
}

template <typename T>
bool same(const Column<T>& a, const Column<T>& b, std::size_t at) {
  return a.size() == 0 || std::memcmp(a.data(), b.data() + at, a.size() * sizeof(T)) == 0;
}

// make(tick_units) opens a fresh reader of the input.
template <typename MakeReader>
void check_reader(MakeReader&& make, std::int64_t tick_units) {
  EventChunk whole;
  std::int64_t units = 0;
  try {
    auto reader = make(tick_units);
    whole = read_all(*reader, make);
    units = reader->tick_units();
  } catch (const FormatError&) {
    return;  // refused: the only outcome besides rows
  }
  for (std::size_t i = 1; i < whole.rows(); ++i) {
    if (whole.record_index[i] < whole.record_index[i - 1]) fail("record numbers go back");
  }
  for (std::size_t i = 0; i < whole.rows(); ++i) {
    if (whole.size[i] < 0) fail("negative size");
  }
  auto chunked = make(units);
  EventChunk chunk;
  std::size_t at = 0;
  try {
    while (next_chunk(*chunked, chunk, 3, make)) {
      if (at + chunk.rows() > whole.rows()) fail("chunks give more rows than the whole read");
      if (!same(chunk.ts_ns, whole.ts_ns, at) || !same(chunk.action, whole.action, at) ||
          !same(chunk.side, whole.side, at) || !same(chunk.price, whole.price, at) ||
          !same(chunk.size, whole.size, at) || !same(chunk.order_id, whole.order_id, at) ||
          !same(chunk.record_index, whole.record_index, at)) {
        fail("chunks differ from the whole read");
      }
      at += chunk.rows();
    }
  } catch (const FormatError&) {
    fail("chunks refused what the whole read accepted");
  }
  if (at != whole.rows()) fail("chunks give fewer rows than the whole read");
}

}  // namespace mbo::decoders::fuzzing
