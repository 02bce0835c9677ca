// The gzip container: the exact header written, lines read back, and how damaged, cut-off and
// extended files are read.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup/gzip.h"
#include "support/files.h"

namespace velnor::backup {
namespace {

using test::TempDir;

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string compress(const std::filesystem::path& path, const std::vector<std::string>& pieces) {
  std::filesystem::remove(path);
  {
    platform::NewFile file(path);
    GzipWriter gz(file);
    for (const auto& p : pieces) gz.write(p);
    gz.finish();
    file.close();
  }
  return read_bytes(path);
}

std::vector<std::string> read_lines(const std::filesystem::path& path,
                                    std::size_t limit = 1 << 20) {
  GzipLineReader reader(path);
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    reader.read_line(line, limit);
    if (line.empty()) return lines;
    lines.push_back(line);
  }
}

std::string read_error(const std::filesystem::path& path) {
  try {
    read_lines(path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

class GzipTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "f.gz";
};

TEST_F(GzipTest, HeaderBytesAreFixedAndTheTrailerMatches) {
  const std::string big(200000, 'x');
  const std::string bytes = compress(file_, {"a\n", big, "\nb"});
  ASSERT_GE(bytes.size(), 18u);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\xff", 10));
  // zlib's own gzip reader agrees with the content and the trailer.
  gzFile gz = gzopen(file_.c_str(), "rb");
  std::string text(300000, '\0');
  const int n = gzread(gz, text.data(), static_cast<unsigned>(text.size()));
  gzclose(gz);
  EXPECT_EQ(text.substr(0, static_cast<std::size_t>(n)), "a\n" + big + "\nb");
  EXPECT_EQ(read_lines(file_), (std::vector<std::string>{"a\n", big + "\n", "b"}));
}

TEST_F(GzipTest, OnlyTheFirstMemberIsRead) {
  std::string bytes = compress(file_, {"one\n"});
  const std::string second = compress(dir_.path() / "g.gz", {"two\n"});
  write_bytes(file_, bytes + second + "garbage");
  EXPECT_EQ(read_lines(file_), std::vector<std::string>{"one\n"});
}

TEST_F(GzipTest, OptionalHeaderFieldsAreSkipped) {
  const std::string plain = compress(file_, {"x\n"});
  // FEXTRA, FNAME, FCOMMENT and FHCRC set, with their fields inserted after byte 10.
  std::string bytes = plain.substr(0, 10);
  bytes[3] = 0x04 | 0x08 | 0x10 | 0x02;
  bytes += std::string("\x03\x00" "abc", 5) + std::string("name\0", 5) +
           std::string("comment\0", 8) + std::string("\x12\x34", 2) + plain.substr(10);
  write_bytes(file_, bytes);
  EXPECT_EQ(read_lines(file_), std::vector<std::string>{"x\n"});
}

TEST_F(GzipTest, DamageIsReported) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  const std::string good = compress(file_, {text});

  write_bytes(file_, "");
  EXPECT_EQ(read_error(file_), kInvalidGzipHeader);
  write_bytes(file_, "plain text\n");
  EXPECT_EQ(read_error(file_), kInvalidGzipHeader);
  write_bytes(file_, good.substr(0, 6));
  EXPECT_EQ(read_error(file_), kInvalidGzipHeader);

  // A wrong CRC or size in the trailer.
  for (std::size_t at : {good.size() - 8, good.size() - 1}) {
    std::string bad = good;
    bad[at] ^= 0x01;
    write_bytes(file_, bad);
    EXPECT_EQ(read_error(file_), kChecksumMismatch);
  }
  // Cut off inside the deflate data and inside the trailer.
  for (std::size_t keep : {good.size() / 2, good.size() - 3}) {
    write_bytes(file_, good.substr(0, keep));
    EXPECT_EQ(read_error(file_), "unexpected end of file");
  }
  // Every single flipped byte of the compressed data fails somewhere.
  // (The last byte of the deflate data may hold padding bits, so it is left alone.)
  for (std::size_t at = 10; at < good.size() - 9; at += 7) {
    std::string bad = good;
    bad[at] ^= 0x20;
    write_bytes(file_, bad);
    EXPECT_NE(read_error(file_), "no error") << "byte " << at;
  }
}

TEST_F(GzipTest, LinesAreBoundedAndMustBeUtf8) {
  compress(file_, {"12345\n", "abc"});
  EXPECT_EQ(read_lines(file_, 4), (std::vector<std::string>{"1234", "5\n", "abc"}));
  compress(file_, {"ok\n", "bad \xff\n"});
  EXPECT_EQ(read_error(file_), kInvalidUtf8);
  compress(file_, {"\xed\xa0\x80\n"});  // a surrogate
  EXPECT_EQ(read_error(file_), kInvalidUtf8);
  EXPECT_TRUE(is_valid_utf8("小明 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
}

TEST_F(GzipTest, MissingFileIsTheOpenError) {
  try {
    GzipLineReader reader(dir_.path() / "absent.gz");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
}  // namespace velnor::backup
