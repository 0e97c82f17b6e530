// The bytes of an input file, or of a buffer in memory, read in blocks; zstd-compressed
// input (one or more frames, detected by the frame magic) is decompressed on the way with
// bounded memory: one input block, libzstd's window, and the caller's output block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

struct ZSTD_DCtx_s;

namespace mbo::decoders {

// Raw input bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to dst.size() bytes into dst; returns 0 only at the end of the input.
  virtual std::size_t read(std::span<std::uint8_t> dst) = 0;
};

class FileSource final : public ByteSource {
 public:
  // Throws std::system_error (with the path) when the file cannot be opened.
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::size_t read(std::span<std::uint8_t> dst) override;

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::span<std::uint8_t> dst) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The decoded byte stream of a source: its bytes as they are, or, when the source starts
// with the zstd magic, the concatenated content of its frames. With `read_ahead`, a second
// thread decompresses the next few blocks while the caller converts the current one (so a
// conversion costs about the larger of the two, not their sum); errors of that thread are
// raised where the caller's reading reaches them, as without it.
class DecodedStream {
 public:
  // A stream that decompresses to more than `max_ratio` times the compressed bytes read
  // (checked once `ratio_floor` bytes have come out) is refused as a decompression bomb.
  static constexpr std::uint64_t kDefaultMaxRatio = 1000;
  static constexpr std::uint64_t kDefaultRatioFloor = 64ULL << 20;

  explicit DecodedStream(std::unique_ptr<ByteSource> source,
                         std::uint64_t max_ratio = kDefaultMaxRatio,
                         std::uint64_t ratio_floor = kDefaultRatioFloor, bool read_ahead = false);
  ~DecodedStream();
  DecodedStream(const DecodedStream&) = delete;
  DecodedStream& operator=(const DecodedStream&) = delete;

  // Fills dst with decoded bytes; returns 0 only at the end. Throws FormatError naming the
  // zstd frame for a corrupt, truncated or too-expansive stream.
  std::size_t read(std::span<std::uint8_t> dst);

  // Fills dst completely unless the stream ends first; returns the bytes written.
  std::size_t read_fully(std::span<std::uint8_t> dst);

  // The next decoded bytes where they lie, without a copy when a second thread decompresses
  // (the rest of its current block); empty only at the end. The view stays valid until the
  // next call of read(), read_fully(), next_bytes() or drain(). Throws as read() does.
  std::span<const std::uint8_t> next_bytes();

  [[nodiscard]] bool compressed() const { return dctx_ != nullptr; }

  // After a decoding error further on: reads (and drops) up to `limit` more decoded bytes,
  // so that a damaged zstd frame, the cause of garbage records, is the error reported.
  void drain(std::uint64_t limit);

 private:
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
  };

  std::size_t read_compressed(std::span<std::uint8_t> dst);
  std::size_t read_ahead(std::span<std::uint8_t> dst);
  bool next_block();
  void decompress_ahead();
  std::size_t fill_input();

  std::unique_ptr<ByteSource> source_;
  ZSTD_DCtx_s* dctx_ = nullptr;
  std::vector<std::uint8_t> input_;
  std::size_t input_pos_ = 0;
  std::size_t input_end_ = 0;
  std::uint64_t compressed_bytes_ = 0;
  std::uint64_t decoded_bytes_ = 0;
  std::uint64_t frame_ = 0;
  bool frame_open_ = false;
  std::atomic<bool> draining_ = false;

  // Read-ahead: blocks decompressed by `worker_`, handed over under `mutex_`.
  bool threaded_ = false;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Block> full_;
  std::vector<Block> spare_;
  bool worker_done_ = false;
  bool stopping_ = false;
  std::exception_ptr worker_error_;
  Block current_;
  std::size_t current_pos_ = 0;
  std::uint64_t max_ratio_;
  std::uint64_t ratio_floor_;
  std::vector<std::uint8_t> scratch_;  // next_bytes() without the second thread
};

}  // namespace mbo::decoders
