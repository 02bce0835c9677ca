/*
 * Streams text through zlib in both directions: GzipWriter compresses into a file, GzipLineReader
 * hands the text back line by line. The writer gathers small writes and compresses them together,
 * and finish() must be its last call because it ends the stream. The reader works on demand:
 * read_line asks fill_output for decoded bytes, which reads the header first, refills the input as
 * needed and checks the trailer at the end.
 */
#include "backup/gzip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/error.h"

namespace velnor::backup {

namespace {

constexpr std::size_t kOutputChunk = 32 * 1024;
// Writes gather up to this size; a text at least this long is compressed without being copied
// first.
constexpr std::size_t kPendingLimit = 16 * 1024;
constexpr std::size_t kInputChunk = 32 * 1024;
constexpr std::size_t kDecodedChunk = 64 * 1024;

// Header flag bits (RFC 1952).
constexpr unsigned char kFlagHcrc = 0x02;
constexpr unsigned char kFlagExtra = 0x04;
constexpr unsigned char kFlagName = 0x08;
constexpr unsigned char kFlagComment = 0x10;
constexpr unsigned char kFlagReserved = 0xE0;

[[noreturn]] void zlib_failure(const z_stream& z, int rc) {
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  throw common::Error(z.msg != nullptr ? z.msg : "compressed data error");
}

// zlib counts input in an unsigned int, which a std::size_t can exceed; deflate_input therefore
// feeds pieces of at most 1 GiB.
unsigned bounded(std::size_t n) {
  return static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
}

// Strict UTF-8 (no overlongs, surrogates or values above U+10FFFF); ASCII runs go eight bytes
// at a time.
bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (end - p >= 8) {
      // memcpy reads the eight bytes at any alignment; the mask then tests the top bit of each at
      // once.
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p++;
    if (lead < 0x80) continue;
    int extra;
    // The narrowed range applies to the second byte only: E0 80 would be overlong, ED A0 a
    // surrogate and F4 90 above U+10FFFF. The loop returns to 80..BF after that byte.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (int i = 0; i < extra; ++i) {
      // Text that ends inside a character is invalid too.
      if (p == end || *p < lo || *p > hi) return false;
      ++p;
      lo = 0x80;
      hi = 0xBF;
    }
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return valid_utf8(p, p + text.size());
}

// GzipWriter

GzipWriter::GzipWriter(platform::NewFile& file) : file_(file) {
  // windowBits 15 + 16: a gzip wrapper around the deflate data.
  const int rc = deflateInit2(&z_, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) zlib_failure(z_, rc);
  // No name, comment, extra field or time; operating system "not given". Level 1 makes zlib
  // write the extra flags 04 (fastest).
  header_.os = 0xFF;
  // zlib keeps this pointer and reads the header when compression starts, so `header_` has to stay
  // at its address.
  deflateSetHeader(&z_, &header_);
  out_.resize(kOutputChunk);
  pending_.reserve(kPendingLimit);
}

// Frees the zlib state only; text still pending is not written, so the file is complete only after
// finish().
GzipWriter::~GzipWriter() { deflateEnd(&z_); }

void GzipWriter::write(std::string_view text) {
  if (pending_.size() + text.size() <= kPendingLimit) {
    pending_.append(text);
    return;
  }
  // Waiting text goes first to keep the order. With 10000 bytes pending, a write of 7000 would
  // pass 16384, so the 10000 are compressed and the 7000 start a new batch.
  if (!pending_.empty()) {
    deflate_input(pending_, Z_NO_FLUSH);
    pending_.clear();
  }
  if (text.size() < kPendingLimit) {
    pending_.append(text);
  } else {
    deflate_input(text, Z_NO_FLUSH);
  }
}

void GzipWriter::finish() {
  // Needed even with nothing pending, because Z_FINISH writes the last block and the trailer.
  deflate_input(pending_, Z_FINISH);
  pending_.clear();
  finished_ = true;
}

void GzipWriter::deflate_input(std::string_view text, int flush) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  std::size_t left = text.size();
  for (;;) {
    const unsigned chunk = bounded(left);
    z_.avail_in = chunk;
    const bool last_piece = chunk == left;
    // Only the last piece carries the caller's flush mode; Z_FINISH on an earlier one would end
    // the stream before the rest was fed.
    const int mode = last_piece ? flush : Z_NO_FLUSH;
    // A full output buffer may mean that zlib holds more, so it is called again; under Z_FINISH
    // the loop runs until Z_STREAM_END.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<unsigned>(out_.size());
      const int rc = ::deflate(&z_, mode);
      // Z_BUF_ERROR is no failure here: it only says that a repeated call had nothing left to do.
      if (rc == Z_STREAM_ERROR) zlib_failure(z_, rc);
      const std::size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) file_.write_all(std::string_view(out_.data(), produced));
      if (rc == Z_STREAM_END) return;
    } while (z_.avail_out == 0 || (mode == Z_FINISH));
    left -= chunk;
    if (last_piece) return;
  }
}

// GzipLineReader

GzipLineReader::GzipLineReader(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw std::system_error(errno, std::system_category());
  // Raw deflate: the header and trailer are read here, so their faults get their own texts.
  const int rc = inflateInit2(&z_, -15);
  // The destructor does not run when a constructor throws, so the descriptor is closed by hand.
  if (rc != Z_OK) {
    ::close(fd_);
    zlib_failure(z_, rc);
  }
  in_.resize(kInputChunk);
  out_.resize(kDecodedChunk);
}

GzipLineReader::~GzipLineReader() {
  inflateEnd(&z_);
  if (fd_ >= 0) ::close(fd_);
}

void GzipLineReader::close() {
  const int fd = fd_;
  // Cleared before closing, so neither a second call nor the destructor closes the descriptor
  // again, even after an error.
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) throw std::system_error(errno, std::system_category());
}

// Overwrites the whole buffer, so it may be called only when all input is consumed. Returns false
// at end of file.
bool GzipLineReader::fill_input() {
  for (;;) {
    const ssize_t n = ::read(fd_, in_.data(), in_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category());
    }
    in_pos_ = 0;
    in_len_ = static_cast<std::size_t>(n);
    return n > 0;
  }
}

unsigned char GzipLineReader::header_byte() {
  // A file that ends inside the header is reported as a bad header, not as a truncated file.
  if (in_pos_ == in_len_ && !fill_input()) throw common::Error(std::string(kInvalidGzipHeader));
  return static_cast<unsigned char>(in_[in_pos_++]);
}

void GzipLineReader::read_header() {
  const unsigned char id1 = header_byte();
  const unsigned char id2 = header_byte();
  const unsigned char method = header_byte();
  const unsigned char flags = header_byte();
  if (id1 != 0x1F || id2 != 0x8B || method != 8 || (flags & kFlagReserved) != 0) {
    throw common::Error(std::string(kInvalidGzipHeader));
  }
  for (int i = 0; i < 6; ++i) header_byte();  // time, extra flags, operating system
  // The optional fields are stored in this order, so the tests below cannot be rearranged.
  if (flags & kFlagExtra) {
    const unsigned lo = header_byte();
    const unsigned hi = header_byte();
    // The length is little-endian: bytes 05 01 mean 261 bytes to skip.
    for (unsigned n = lo | (hi << 8); n > 0; --n) header_byte();
  }
  if (flags & kFlagName) {
    while (header_byte() != 0) {
    }
  }
  if (flags & kFlagComment) {
    while (header_byte() != 0) {
    }
  }
  if (flags & kFlagHcrc) {
    header_byte();
    header_byte();
  }
  header_read_ = true;
}

void GzipLineReader::check_trailer() {
  unsigned char trailer[8];
  // Fetched byte by byte because the trailer may straddle two input reads. It holds the CRC-32,
  // then the length modulo 2^32, both little-endian.
  for (unsigned char& b : trailer) {
    if (in_pos_ == in_len_ && !fill_input()) throw common::Error("unexpected end of file");
    b = static_cast<unsigned char>(in_[in_pos_++]);
  }
  const auto le32 = [&](int at) {
    return static_cast<std::uint32_t>(trailer[at]) | static_cast<std::uint32_t>(trailer[at + 1]) << 8 |
           static_cast<std::uint32_t>(trailer[at + 2]) << 16 |
           static_cast<std::uint32_t>(trailer[at + 3]) << 24;
  };
  if (le32(0) != crc_ || le32(4) != size_) throw common::Error(std::string(kChecksumMismatch));
}

bool GzipLineReader::fill_output() {
  // Only one gzip member is decoded; once it has ended, each further call reports the end.
  if (member_done_) return false;
  if (!header_read_) read_header();
  out_pos_ = 0;
  out_len_ = 0;
  // inflate can consume input without producing anything, so this repeats until there is output or
  // the stream ends.
  while (out_len_ == 0) {
    if (in_pos_ == in_len_ && !fill_input()) throw common::Error("unexpected end of file");
    z_.next_in = reinterpret_cast<Bytef*>(in_.data() + in_pos_);
    z_.avail_in = static_cast<unsigned>(in_len_ - in_pos_);
    z_.next_out = reinterpret_cast<Bytef*>(out_.data());
    z_.avail_out = static_cast<unsigned>(out_.size());
    const int rc = ::inflate(&z_, Z_NO_FLUSH);
    // Whatever inflate left unread stays in the buffer; after the last block that is where the
    // trailer starts.
    in_pos_ = in_len_ - z_.avail_in;
    out_len_ = out_.size() - z_.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) zlib_failure(z_, rc);
    crc_ = static_cast<std::uint32_t>(
        crc32(crc_, reinterpret_cast<const Bytef*>(out_.data()), static_cast<uInt>(out_len_)));
    size_ += static_cast<std::uint32_t>(out_len_);
    if (rc == Z_STREAM_END) {
      // The checksum already covers this last chunk, and a mismatch throws before the chunk is
      // handed out. Lines from earlier chunks have been delivered by then, so the data counts as
      // verified only once the end is reached.
      check_trailer();
      member_done_ = true;
      return out_len_ > 0;
    }
  }
  return true;
}

// The line keeps its "\n", so an empty result with a non-zero limit means the end of the data. A
// longer line comes in parts: with limit 4, "abcdef\n" gives "abcd" and then "ef\n".
void GzipLineReader::read_line(std::string& line, std::size_t limit) {
  line.clear();
  while (line.size() < limit) {
    if (out_pos_ == out_len_ && !fill_output()) break;
    const char* start = out_.data() + out_pos_;
    const std::size_t available = std::min(out_len_ - out_pos_, limit - line.size());
    const void* lf = std::memchr(start, '\n', available);
    const std::size_t take =
        lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1
                      : available;
    line.append(start, take);
    out_pos_ += take;
    if (lf != nullptr) break;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  // Checked on each returned part, so a limit that cuts through a multi-byte character also
  // throws.
  if (!valid_utf8(p, p + line.size())) throw common::Error(std::string(kInvalidUtf8));
}

}  // namespace velnor::backup
