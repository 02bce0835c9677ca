#include "http/flood_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace velnor::http {
namespace {

constexpr std::uint64_t kShare = FloodBudget::kShare;
constexpr std::uint64_t kAllowance = FloodBudget::kAllowance;
constexpr std::uint64_t kFrameCost = FloodBudget::kDataFrameCost;

// Header block payloads: a GET, an upload with its bearer token, an answer.
constexpr std::size_t kGetHead = 30;
constexpr std::size_t kUploadHead = 150;
constexpr std::size_t kAnswerHead = 60;
// What a flood row sends: twice the allowance.
constexpr std::uint64_t kFlood = 2 * kAllowance;

constexpr uint8_t kEndHeaders = NGHTTP2_FLAG_END_HEADERS;
constexpr uint8_t kEndStream = NGHTTP2_FLAG_END_STREAM;

// One thing that happens on a connection, `times` over.
struct Step {
  enum Kind {
    kIn,        // a frame from the client, received and reported
    kHead,      // only the header of a frame from the client has come, and is reported
    kBytes,     // bytes from the client that nghttp2 does not report
    kDropped,   // DATA from the client, for a stream whose DATA is dropped
    kRefused,   // HEADERS from the client, reported and then refused
    kDropping,  // a stream's DATA is dropped from now on
    kOut,       // a frame the server sends
  };
  Kind kind = kIn;
  nghttp2_frame_hd frame{};
  std::uint64_t times = 1;
  std::size_t bytes = 0;                // kBytes
  std::int32_t window = 0;              // kDropping
  std::optional<std::size_t> left;      // kDropping
};

// Steps repeated `times` over, in order.
struct Round {
  std::uint64_t times;
  std::vector<Step> steps;
};

Step frame(Step::Kind kind, uint8_t type, std::size_t length, uint8_t flags) {
  Step step{};
  step.kind = kind;
  step.frame.length = length;
  step.frame.stream_id = 1;
  step.frame.type = type;
  step.frame.flags = flags;
  return step;
}

Step in(uint8_t type, std::size_t length, uint8_t flags = 0) {
  return frame(Step::kIn, type, length, flags);
}
Step head(uint8_t type, std::size_t length) { return frame(Step::kHead, type, length, 0); }
Step bytes(std::size_t n) {
  Step step{};
  step.kind = Step::kBytes;
  step.bytes = n;
  return step;
}
// DATA of `size` bytes in all, its header included.
Step dropped(std::size_t size) { return frame(Step::kDropped, NGHTTP2_DATA, size - 9, 0); }
Step refused(std::size_t length) {
  return frame(Step::kRefused, NGHTTP2_HEADERS, length, kEndHeaders | kEndStream);
}
Step dropping(std::int32_t window, std::optional<std::size_t> left = std::nullopt) {
  Step step{};
  step.kind = Step::kDropping;
  step.window = window;
  step.left = left;
  return step;
}
Step out(uint8_t type, std::size_t length, uint8_t flags = 0) {
  return frame(Step::kOut, type, length, flags);
}
Step times(std::uint64_t n, Step step) {
  step.times = n;
  return step;
}

Round once(std::vector<Step> steps) { return {1, std::move(steps)}; }
Round repeat(std::uint64_t n, std::vector<Step> steps) { return {n, std::move(steps)}; }

// Exactly `n` bytes (at least 156) of connection WINDOW_UPDATE (13 bytes) and PRIORITY frames
// (14 bytes).
Round no_work(std::uint64_t n) {
  std::uint64_t priorities = 0;
  while ((n - 14 * priorities) % 13 != 0) ++priorities;
  return once({times((n - 14 * priorities) / 13, in(NGHTTP2_WINDOW_UPDATE, 4)),
               times(priorities, in(NGHTTP2_PRIORITY, 5))});
}

void apply(FloodBudget& budget, const Step& step) {
  switch (step.kind) {
    case Step::kIn:
      budget.received(9 + step.frame.length);
      budget.reported(step.frame);
      break;
    case Step::kHead:
      budget.received(9);
      budget.reported(step.frame);
      break;
    case Step::kBytes: budget.received(step.bytes); break;
    case Step::kDropped:
      budget.received(9 + step.frame.length);
      budget.dropped(step.frame);
      break;
    case Step::kRefused:
      budget.received(9 + step.frame.length);
      budget.reported(step.frame);
      budget.refused(step.frame);
      break;
    case Step::kDropping: budget.began_dropping(step.window, step.left); break;
    case Step::kOut: budget.sent(step.frame); break;
  }
}

struct FloodCase {
  const char* name;
  std::vector<Round> rounds;
  bool spent;  // at the end; if not, at no point on the way either
};

void expect_verdicts(const std::vector<FloodCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodBudget budget;
    bool ever = false;
    for (const auto& round : c.rounds) {
      for (std::uint64_t i = 0; i < round.times; ++i) {
        for (const auto& step : round.steps) {
          for (std::uint64_t j = 0; j < step.times; ++j) {
            apply(budget, step);
            ever = ever || budget.spent();
          }
        }
      }
    }
    if (c.spent) {
      EXPECT_TRUE(budget.spent());
    } else {
      EXPECT_FALSE(ever);
    }
  }
}

// The clients of the hostile-client tests and benchmarks: floods are told from clients that
// ask for work, however small its steps.
TEST(FloodBudget, TellsFloodsFromWork) {
  const Round upload = once({in(NGHTTP2_HEADERS, kUploadHead, kEndHeaders)});
  // A WINDOW_UPDATE on the stream and one on the connection for each DATA frame received.
  const Step credit = times(2, in(NGHTTP2_WINDOW_UPDATE, 4));
  expect_verdicts({
      // The stream limit ends a reset storm: its header blocks are request data.
      {"reset storm",
       {repeat(1'000'000, {in(NGHTTP2_HEADERS, kGetHead, kEndHeaders | kEndStream),
                           in(NGHTTP2_RST_STREAM, 4)})},
       false},
      {"reset storm refused at the server's handler bound",
       {repeat(kFlood / 52, {refused(kGetHead), in(NGHTTP2_RST_STREAM, 4)})}, true},
      {"refused HEADERS beside 128 uploads",
       {once({times(128, in(NGHTTP2_HEADERS, kUploadHead, kEndHeaders))}),
        repeat(kFlood / 1039, {refused(1030)})},
       true},
      {"empty DATA", {upload, repeat(kFlood / 9, {in(NGHTTP2_DATA, 0)})}, true},
      {"connection WINDOW_UPDATE +1", {upload, repeat(kFlood / 13, {in(NGHTTP2_WINDOW_UPDATE, 4)})},
       true},
      {"PRIORITY", {upload, repeat(kFlood / 14, {in(NGHTTP2_PRIORITY, 5)})}, true},
      {"PING", {upload, repeat(kFlood / 17, {in(NGHTTP2_PING, 8)})}, true},
      {"SETTINGS", {upload, repeat(kFlood / 15, {in(NGHTTP2_SETTINGS, 6)})}, true},
      {"frames of an unknown type", {upload, repeat(kFlood / 16, {bytes(16)})}, true},
      // Seven parts of WINDOW_UPDATE to one of DATA: the DATA decides.
      {"WINDOW_UPDATE padded with DATA for a stream answered and reset",
       {once({in(NGHTTP2_HEADERS, kUploadHead, kEndHeaders),
              out(NGHTTP2_HEADERS, kAnswerHead, kEndHeaders), out(NGHTTP2_DATA, 60, kEndStream),
              dropping(100, 100), in(NGHTTP2_HEADERS, kUploadHead, kEndHeaders)}),
        repeat(192, {times(8823, in(NGHTTP2_WINDOW_UPDATE, 4)), bytes(9 + 16384)})},
       true},
      {"WINDOW_UPDATE padded with DATA a handler reads",
       {upload, repeat(192, {times(8823, in(NGHTTP2_WINDOW_UPDATE, 4)), in(NGHTTP2_DATA, 16384)})},
       false},
      // Each upload answered 428 before its body is read, and closed; 64 KiB of its body
      // follow it, within the credit the stream had.
      {"bodies sent after a refusal",
       {repeat(200, {in(NGHTTP2_HEADERS, 200, kEndHeaders),
                     out(NGHTTP2_HEADERS, kAnswerHead, kEndHeaders),
                     out(NGHTTP2_DATA, 80, kEndStream), out(NGHTTP2_RST_STREAM, 4),
                     dropping(64 * 1024, 1 << 20), times(4, bytes(9 + 16384))}),
        once({in(NGHTTP2_PING, 8)})},
       false},
      // Credit a byte at a time: the server sends DATA a byte a frame. Told before the client
      // has sent 2 MiB of WINDOW_UPDATE frames.
      {"data dribble",
       {once({times(32, in(NGHTTP2_HEADERS, kGetHead, kEndHeaders | kEndStream)),
              times(32, in(NGHTTP2_WINDOW_UPDATE, 4)),
              times(32, out(NGHTTP2_HEADERS, kAnswerHead, kEndHeaders))}),
        repeat((2 << 20) / 26, {out(NGHTTP2_DATA, 1), credit})},
       true},
      {"downloads of 400 MiB, credit per 512-byte DATA frame",
       {once({times(32, in(NGHTTP2_HEADERS, kGetHead, kEndHeaders | kEndStream)),
              times(32, out(NGHTTP2_HEADERS, kAnswerHead, kEndHeaders))}),
        repeat((400 << 20) / 512, {out(NGHTTP2_DATA, 512), credit})},
       false},
      {"downloads of 250 MiB, credit per 256 bytes read",
       {once({times(4, in(NGHTTP2_HEADERS, kGetHead, kEndHeaders | kEndStream)),
              times(4, out(NGHTTP2_HEADERS, kAnswerHead, kEndHeaders))}),
        repeat((250 << 20) / 16384, {out(NGHTTP2_DATA, 16384), times(64, credit)})},
       false},
  });
}

// Each edge of the rule, a byte (or a frame) either side.
TEST(FloodBudget, SpendsExactlyPastItsEdges) {
  // The WINDOW_UPDATE pair a client sends per DATA frame, and the largest DATA payload for
  // which pair and frame cost pass seven times the payload: by `margin` a frame.
  constexpr std::uint64_t kPair = 2 * 13;
  constexpr std::uint64_t kSmallData = (kPair + kFrameCost) / kShare;
  constexpr std::uint64_t kMargin = kPair + kFrameCost - kShare * kSmallData;
  // DATA frames of a byte the server sends: each costs kFrameCost less seven times its byte.
  constexpr std::uint64_t kByteFrames = kAllowance / (kFrameCost - kShare);
  constexpr std::int32_t kCredit = 1000;
  const Step credit = times(2, in(NGHTTP2_WINDOW_UPDATE, 4));
  expect_verdicts({
      {"no-work bytes at the allowance", {no_work(kAllowance)}, false},
      {"a byte past it", {no_work(kAllowance + 1)}, true},
      {"at seven times the request data plus the allowance",
       {once({in(NGHTTP2_HEADERS, 991, kEndHeaders)}), no_work(kShare * 1000 + kAllowance)},
       false},
      {"a byte past it",
       {once({in(NGHTTP2_HEADERS, 991, kEndHeaders)}), no_work(kShare * 1000 + kAllowance + 1)},
       true},
      {"at seven times the answer's payload plus the allowance",
       {once({out(NGHTTP2_DATA, 1000, kEndStream)}), no_work(kShare * 1000 + kAllowance)}, false},
      {"a byte past it",
       {once({out(NGHTTP2_DATA, 1000, kEndStream)}), no_work(kShare * 1000 + kAllowance + 1)},
       true},
      // The server's other frames are neither work nor its opposite.
      {"the server's acknowledgements, WINDOW_UPDATE and RST_STREAM at the allowance",
       {no_work(kAllowance),
        once({out(NGHTTP2_PING, 8, NGHTTP2_FLAG_ACK), out(NGHTTP2_SETTINGS, 0, NGHTTP2_FLAG_ACK),
              out(NGHTTP2_WINDOW_UPDATE, 4), out(NGHTTP2_RST_STREAM, 4)})},
       false},
      {"the same a byte past it",
       {no_work(kAllowance + 1),
        once({out(NGHTTP2_PING, 8, NGHTTP2_FLAG_ACK), out(NGHTTP2_SETTINGS, 0, NGHTTP2_FLAG_ACK),
              out(NGHTTP2_WINDOW_UPDATE, 4), out(NGHTTP2_RST_STREAM, 4)})},
       true},
      {"a header block continued past the allowance",
       {no_work(kAllowance), once({in(NGHTTP2_CONTINUATION, 100, kEndHeaders)})}, false},
      {"empty DATA that ends its stream past the allowance",
       {no_work(kAllowance), once({in(NGHTTP2_DATA, 0, kEndStream)})}, false},
      {"empty DATA that does not", {no_work(kAllowance), once({in(NGHTTP2_DATA, 0)})}, true},
      {"refused HEADERS at the allowance",
       {once({refused(91)}), no_work(kAllowance - 100)}, false},
      {"a byte past it", {once({refused(91)}), no_work(kAllowance - 99)}, true},
      // Counted from its header on, a frame counts no more than has come.
      {"the header of a no-work frame at the allowance",
       {no_work(kAllowance - 9), once({head(NGHTTP2_SETTINGS, 16380)})}, false},
      {"past it", {no_work(kAllowance), once({head(NGHTTP2_SETTINGS, 16380)})}, true},
      {"DATA frames of a byte sent, at the allowance", {repeat(kByteFrames, {out(NGHTTP2_DATA, 1)})},
       false},
      {"a frame past it", {repeat(kByteFrames + 1, {out(NGHTTP2_DATA, 1)})}, true},
      {"as many that end their streams",
       {repeat(kByteFrames + 1, {out(NGHTTP2_DATA, 1, kEndStream)})}, false},
      {"a WINDOW_UPDATE pair per small DATA frame, at the allowance",
       {repeat(kAllowance / kMargin, {out(NGHTTP2_DATA, kSmallData), credit})}, false},
      {"a frame past it",
       {repeat(kAllowance / kMargin + 1, {out(NGHTTP2_DATA, kSmallData), credit})}, true},
      {"as many with a byte more a frame",
       {repeat(kAllowance / kMargin + 1, {out(NGHTTP2_DATA, kSmallData + 1), credit})}, false},
      // Dropped DATA within its stream's credit is work, the rest none.
      {"dropped DATA without credit past the allowance",
       {no_work(kAllowance), once({dropping(-1), dropped(9)})}, true},
      {"dropped DATA within its credit",
       {no_work(kAllowance), once({dropping(kCredit), dropped(kCredit)}), no_work(kShare * kCredit)},
       false},
      {"a byte past it",
       {no_work(kAllowance), once({dropping(kCredit), dropped(kCredit)}),
        no_work(kShare * kCredit + 1)},
       true},
      {"dropped DATA past its credit, at the allowance",
       {no_work(kAllowance), once({dropping(kCredit), dropped(8 * kCredit)})}, false},
      {"a byte past it", {no_work(kAllowance), once({dropping(kCredit), dropped(8 * kCredit + 1)})},
       true},
      {"DATA nghttp2 drops unreported, at the allowance",
       {no_work(kAllowance), once({dropping(kCredit), bytes(8 * kCredit)})}, false},
      {"a byte past it", {no_work(kAllowance), once({dropping(kCredit), bytes(8 * kCredit + 1)})},
       true},
      {"credit within the length declared, at the allowance",
       {no_work(kAllowance), once({dropping(64 * 1024, 100), dropped(800)})}, false},
      {"a byte past it", {no_work(kAllowance), once({dropping(64 * 1024, 100), dropped(801)})},
       true},
  });
}

}  // namespace
}  // namespace velnor::http
