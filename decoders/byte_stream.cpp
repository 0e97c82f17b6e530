/*
 * Bytes from a file or a memory buffer pass through one stream, which peeks at the start and from
 * then on either copies them unchanged or decompresses them. Decompression runs inside the
 * caller's read or, with read-ahead, on a worker thread that exchanges a fixed set of blocks with
 * the reader under one mutex. Once that worker runs, the source, the input buffer and the zstd
 * context are used by it alone, and the reader touches just the finished blocks.
 */
#include "byte_stream.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "format_error.h"

namespace mbo::decoders {

namespace {
constexpr std::size_t kInputBlock = 1 << 17;
constexpr std::uint8_t kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

std::string frame_name(std::uint64_t frame) { return "zstd frame " + std::to_string(frame); }
}  // namespace

FileSource::FileSource(const std::string& path) : path_(path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) throw std::system_error(errno, std::generic_category(), path);
}

FileSource::~FileSource() {
  if (file_ != nullptr) std::fclose(file_);
}

std::size_t FileSource::read(std::span<std::uint8_t> dst) {
  const std::size_t got = std::fread(dst.data(), 1, dst.size(), file_);
  // A short count is returned as data, so an error is raised only by a read that yields nothing.
  if (got == 0 && std::ferror(file_) != 0) {
    throw std::system_error(errno, std::generic_category(), path_);
  }
  return got;
}

std::size_t MemorySource::read(std::span<std::uint8_t> dst) {
  const std::size_t n = std::min(dst.size(), bytes_.size() - pos_);
  if (n != 0) std::memcpy(dst.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

DecodedStream::DecodedStream(std::unique_ptr<ByteSource> source, std::uint64_t max_ratio,
                             std::uint64_t ratio_floor, bool read_ahead)
    : source_(std::move(source)),
      input_(kInputBlock),
      max_ratio_(max_ratio),
      ratio_floor_(ratio_floor) {
  // Peek at the first bytes: the zstd magic decides whether to decompress.
  while (input_end_ < sizeof(kZstdMagic)) {
    const std::size_t got =
        source_->read(std::span(input_).subspan(input_end_, input_.size() - input_end_));
    if (got == 0) break;
    input_end_ += got;
  }
  compressed_bytes_ = input_end_;
  if (input_end_ >= sizeof(kZstdMagic) &&
      std::memcmp(input_.data(), kZstdMagic, sizeof(kZstdMagic)) == 0) {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) throw std::bad_alloc();
    if (read_ahead) {
      threaded_ = true;
      // These four 1 MiB blocks are all that circulate, so read-ahead holds at most 4 MiB and the
      // worker sleeps when none is spare.
      for (int i = 0; i < 4; ++i) spare_.push_back(Block{std::vector<std::uint8_t>(1 << 20), 0});
      worker_ = std::thread([this] { decompress_ahead(); });
    }
  }
}

DecodedStream::~DecodedStream() {
  if (worker_.joinable()) {
    {
      // Setting the flag under the mutex keeps the worker from missing the wake-up between testing
      // its condition and going to sleep.
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // The join must come before the context is freed, since the worker may still be decompressing
    // its current block.
    worker_.join();
  }
  if (dctx_ != nullptr) ZSTD_freeDCtx(dctx_);
}

void DecodedStream::decompress_ahead() {
  try {
    for (;;) {
      Block block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !spare_.empty(); });
        if (stopping_) return;
        block = std::move(spare_.back());
        spare_.pop_back();
      }
      // Runs without the lock, so the reader can take finished blocks meanwhile.
      block.size = read_compressed(std::span(block.bytes));
      const std::lock_guard lock(mutex_);
      if (block.size == 0) {
        worker_done_ = true;
        changed_.notify_all();
        return;
      }
      full_.push_back(std::move(block));
      changed_.notify_all();
    }
  } catch (...) {
    // An exception leaving a thread function would end the process, so it is stored for
    // next_block() to rethrow.
    const std::lock_guard lock(mutex_);
    worker_error_ = std::current_exception();
    worker_done_ = true;
    changed_.notify_all();
  }
}

// Hands the current block back to the worker and takes the next; false at the end.
bool DecodedStream::next_block() {
  std::unique_lock lock(mutex_);
  // Before the first block there is nothing to give back, and an empty buffer would leave the
  // worker no room to write.
  if (!current_.bytes.empty()) spare_.push_back(std::move(current_));
  changed_.notify_all();
  changed_.wait(lock, [this] { return worker_done_ || !full_.empty(); });
  // The queue is emptied before the end or an error is reported, so bytes decoded ahead of damage
  // still reach the caller.
  if (full_.empty()) {
    current_ = Block{};
    current_pos_ = 0;
    if (worker_error_) std::rethrow_exception(worker_error_);
    return false;
  }
  current_ = std::move(full_.front());
  full_.pop_front();
  current_pos_ = 0;
  return true;
}

std::span<const std::uint8_t> DecodedStream::next_bytes() {
  if (threaded_) {
    if (current_pos_ == current_.size && !next_block()) return {};
    const std::span<const std::uint8_t> view(current_.bytes.data() + current_pos_,
                                             current_.size - current_pos_);
    // The block counts as used up but stays in current_, which keeps the view intact until a later
    // call swaps it.
    current_pos_ = current_.size;
    return view;
  }
  constexpr std::size_t kScratchBytes = 1 << 20;
  if (scratch_.empty()) scratch_.resize(kScratchBytes);
  return {scratch_.data(), read(std::span(scratch_))};
}

std::size_t DecodedStream::read_ahead(std::span<std::uint8_t> dst) {
  if (current_pos_ == current_.size && !next_block()) return 0;
  const std::size_t n = std::min(dst.size(), current_.size - current_pos_);
  std::memcpy(dst.data(), current_.bytes.data() + current_pos_, n);
  current_pos_ += n;
  return n;
}

std::size_t DecodedStream::fill_input() {
  // Overwrites the buffer, so all earlier input must have been consumed.
  input_pos_ = 0;
  input_end_ = source_->read(std::span(input_));
  compressed_bytes_ += input_end_;
  return input_end_;
}

std::size_t DecodedStream::read(std::span<std::uint8_t> dst) {
  // Here 0 does not mean the end; with no room for output, read_compressed() could not make
  // progress.
  if (dst.empty()) return 0;
  if (threaded_) return read_ahead(dst);
  if (dctx_ != nullptr) return read_compressed(dst);
  if (input_pos_ < input_end_) {  // the peeked bytes first
    const std::size_t n = std::min(dst.size(), input_end_ - input_pos_);
    std::memcpy(dst.data(), input_.data() + input_pos_, n);
    input_pos_ += n;
    return n;
  }
  return source_->read(dst);
}

std::size_t DecodedStream::read_compressed(std::span<std::uint8_t> dst) {
  ZSTD_outBuffer out{dst.data(), dst.size(), 0};
  // zstd can consume input without producing output, as with headers or empty frames, and
  // returning 0 then would look like the end.
  while (out.pos == 0) {
    if (input_pos_ == input_end_ && fill_input() == 0) {
      if (frame_open_) throw FormatError(frame_name(frame_), "truncated compressed stream");
      return 0;
    }
    ZSTD_inBuffer in{input_.data(), input_end_, input_pos_};
    const std::size_t ret = ZSTD_decompressStream(dctx_, &out, &in);
    input_pos_ = in.pos;
    if (ZSTD_isError(ret) != 0) {
      throw FormatError(frame_name(frame_), std::string("corrupt data (zstd decompressor error: ") +
                                                ZSTD_getErrorName(ret) + ")");
    }
    // A result of 0 means the frame is complete and flushed; input may end only there, and further
    // bytes start the next frame.
    frame_open_ = ret != 0;
    if (ret == 0) ++frame_;
  }
  decoded_bytes_ += out.pos;
  // Dividing avoids overflow in the product. Compressed bytes count when read, not when consumed:
  // with a ratio of 1000 and one full block of 131,072 bytes read, the refusal comes at
  // 131,073,000 decoded bytes. A max_ratio_ of 0 turns the check off.
  if (max_ratio_ != 0 && !draining_ && decoded_bytes_ >= ratio_floor_ &&
      decoded_bytes_ / max_ratio_ > compressed_bytes_) {
    throw FormatError(frame_name(frame_),
                      "decompresses to more than " + std::to_string(max_ratio_) +
                          " times its compressed size (" + std::to_string(decoded_bytes_) +
                          " bytes from " + std::to_string(compressed_bytes_) +
                          "); refused as a decompression bomb");
  }
  return out.pos;
}

std::size_t DecodedStream::read_fully(std::span<std::uint8_t> dst) {
  std::size_t filled = 0;
  while (filled < dst.size()) {
    const std::size_t got = read(dst.subspan(filled));
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

void DecodedStream::drain(std::uint64_t limit) {
  if (dctx_ == nullptr) return;
  std::vector<std::uint8_t> scratch(1 << 16);
  std::uint64_t seen = 0;
  // Atomic because the worker may be testing it in read_compressed() at this moment.
  draining_ = true;  // only a damaged frame matters now, not the ratio
  while (seen < limit) {
    const std::size_t got = read(std::span(scratch));
    if (got == 0) return;
    seen += got;
  }
}

}  // namespace mbo::decoders
