// Reading large request bodies: one 70 MB string, the shape of a big bundle upload.
#include <string>

#include <benchmark/benchmark.h>

#include "json/reader.h"

namespace {

constexpr std::size_t kBodyBytes = 70'000'000;

// A base64-like payload: plain ASCII, no escapes.
std::string long_string_body() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = "\"";
  body.reserve(kBodyBytes + 2);
  for (std::size_t i = 0; i < kBodyBytes; ++i) body += kAlphabet[(i * 7 + i / 64) % 64];
  body += '"';
  return body;
}

// The same string inside an object, with an escaped quote every 4 KiB (a stored body as text).
std::string escaped_member_body() {
  std::string body = "{\"ciphertext\":\"";
  body.reserve(kBodyBytes + 64);
  for (std::size_t i = 0; i < kBodyBytes; ++i) body += (i % 4096 == 4095) ? '\\' : 'x';
  for (std::size_t i = 4095; i < kBodyBytes; i += 4096) body[15 + i + 1] = '"';
  body += "\",\"generation\":1}";
  return body;
}

// Multi-byte text: every character needs the UTF-8 check.
std::string chinese_string_body() {
  std::string body = "\"";
  body.reserve(kBodyBytes + 2);
  while (body.size() < kBodyBytes) body += "\xE4\xB8\xAD\xE6\x96\x87";
  body += '"';
  return body;
}

void run(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    nlohmann::json value = velnor::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ParseLongString(benchmark::State& state) {
  static const std::string body = long_string_body();
  run(state, body);
}

void BM_ParseEscapedMember(benchmark::State& state) {
  static const std::string body = escaped_member_body();
  run(state, body);
}

void BM_ParseChineseString(benchmark::State& state) {
  static const std::string body = chinese_string_body();
  run(state, body);
}

void BM_SkipLongString(benchmark::State& state) {
  static const std::string body = long_string_body();
  for (auto _ : state) {
    velnor::json::Reader reader(body);
    reader.skip_value();
    reader.finish();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_ParseLongString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEscapedMember)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseChineseString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkipLongString)->Unit(benchmark::kMillisecond);

}  // namespace
