// Speed of the bundle check (Base64 decoding and SHA-256 in one pass) and of clean_text.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "security/base64.h"
#include "security/digest.h"
#include "security/text.h"
#include "security/validate.h"

namespace {

using namespace velnor::security;

// This is both the size of the generated bytes and the limit handed to validate_bundle, so the
// bundle under test sits exactly at its limit.
constexpr std::size_t kLexiconLimit = 52428800;  // 50 MiB

// The fixed seed gives the same bytes on each run, which keeps timings comparable. Each 64-bit
// draw supplies one char, its low eight bits.
std::string random_text(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

const nlohmann::json& big_bundle() {
  // Built on the first call and then shared. Both callers ask for it before their timing loop, so
  // the encoding and hashing here are not measured. The digest covers the raw bytes, not the
  // Base64 text, which is 69,905,068 characters with padding for 52,428,800 bytes.
  static const nlohmann::json body = [] {
    const std::string bytes = random_text(kLexiconLimit);
    return nlohmann::json{{"format_version", 1},
                          {"nonce", "AAECAwQFBgcICQoL"},
                          {"ciphertext", encode_base64(bytes)},
                          {"sha256", sha256_hex(bytes)}};
  }();
  return body;
}

void BM_ValidateBundle50MiB(benchmark::State& state) {
  const auto& body = big_bundle();
  for (auto _ : state) benchmark::DoNotOptimize(validate_bundle(body, kLexiconLimit));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLexiconLimit));
  // SetBytesProcessed counts decoded bytes; this counter rates the same work by the Base64 text,
  // about 4/3 as long.
  state.counters["base64_text_rate"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * body["ciphertext"].get_ref<const std::string&>().size(),
      benchmark::Counter::kIsRate, benchmark::Counter::kIs1024);
}
BENCHMARK(BM_ValidateBundle50MiB)->Unit(benchmark::kMillisecond);

// The two halves of the bundle check on their own.
void BM_DecodeBase64Chunks50MiB(benchmark::State& state) {
  const auto& text = big_bundle()["ciphertext"].get_ref<const std::string&>();
  for (auto _ : state) {
    std::size_t size = 0;
    unsigned char last = 0;
    // Folding in the first byte of each chunk ties the result to the decoder's output at little
    // cost, so the optimizer cannot drop the decoding.
    decode_base64_chunks(text, size, [&](const unsigned char* p, std::size_t) { last ^= *p; });
    benchmark::DoNotOptimize(last);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLexiconLimit));
}
BENCHMARK(BM_DecodeBase64Chunks50MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256_50MiB(benchmark::State& state) {
  const std::string bytes = random_text(kLexiconLimit);
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLexiconLimit));
}
BENCHMARK(BM_Sha256_50MiB)->Unit(benchmark::kMillisecond);

// A device name as clients send it: mixed scripts, a control character, padding.
void BM_CleanTextDeviceName(benchmark::State& state) {
  const std::string name = "  张三的 MacBook Pro\t(办公室) — 第二台  ";
  for (auto _ : state) benchmark::DoNotOptimize(clean_text(name, 80));
}
BENCHMARK(BM_CleanTextDeviceName);

void BM_CleanTextLong(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "同步 sync\u00A0文本 text\r\n";
  // The limit is the text's own byte length, so the run measures cleaning the whole text rather
  // than cutting it short.
  for (auto _ : state) benchmark::DoNotOptimize(clean_text(text, text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanTextLong)->Unit(benchmark::kMicrosecond);

}  // namespace
