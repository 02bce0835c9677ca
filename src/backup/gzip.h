// The gzip container of backup files: a compressing writer into a new file and a line reader
// over the decompressed text of a file's first member.
//
// GzipWriter writes one member with the fixed 10-byte header 1F 8B 08 00 00000000 04 FF and
// deflate at level 1; it hands compressed output to its file in pieces of up to 32 KiB.
// GzipLineReader decodes exactly one member (optional header fields are skipped) and never
// reads past its trailer. Both belong to one thread at a time.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace velnor::backup {

class GzipWriter {
 public:
  // "file" must remain live while this writer is in use.
  explicit GzipWriter(platform::NewFile& file);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Appends uncompressed text. Throws the file's write error.
  void write(std::string_view text);
  // Compresses what is pending and writes the trailer; afterwards nothing may be written.
  void finish();

 private:
  void deflate_input(std::string_view text, int flush);

  platform::NewFile& file_;
  z_stream z_{};
  gz_header header_{};  // zlib keeps a pointer to it until the header is written
  // Small pieces (keys, numbers, punctuation) gather here before they reach the compressor.
  std::string pending_;
  std::string out_;
  bool finished_ = false;
};

class GzipLineReader {
 public:
  // Opens `path` for reading; throws the open error.
  explicit GzipLineReader(const std::filesystem::path& path);
  ~GzipLineReader();
  GzipLineReader(const GzipLineReader&) = delete;
  GzipLineReader& operator=(const GzipLineReader&) = delete;

  // Replaces `line` with the bytes up to and including the next line feed, at most `limit` of
  // them (a last line may lack its line feed); empty at the end of the data. Throws common::Error "invalid gzip header", the
  // decoder's error text, "unexpected end of file" for a cut-off member, "corrupt gzip stream
  // does not have a matching checksum" for a wrong trailer, and "stream did not contain valid
  // UTF-8" for a line that is not UTF-8.
  void read_line(std::string& line, std::size_t limit);

  // Closes the file.
  void close();

 private:
  bool fill_input();  // false at the end of the file
  void read_header();
  unsigned char header_byte();
  void check_trailer();
  bool fill_output();  // false at the end of the member

  int fd_ = -1;
  z_stream z_{};
  std::string in_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  std::string out_;
  std::size_t out_pos_ = 0;
  std::size_t out_len_ = 0;
  bool header_read_ = false;
  bool member_done_ = false;
  std::uint32_t crc_ = 0;
  std::uint32_t size_ = 0;
};

// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The text of the operating-system neutral decoder errors, for tests.
inline constexpr std::string_view kInvalidGzipHeader = "invalid gzip header";
inline constexpr std::string_view kChecksumMismatch =
    "corrupt gzip stream does not have a matching checksum";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

}  // namespace velnor::backup
