/*
 * Checks the header list from outside: names match without regard to case, while order, repeats
 * and the spelling given survive. Tests of the whole list copy it out as pairs and compare them in
 * order.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

namespace velnor::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

Fields fields_of(const Headers& headers) {
  Fields out;
  for (const auto& f : headers) out.emplace_back(f.name, f.value);
  return out;
}

TEST(Headers, LookupIgnoresCaseAndReturnsTheFirstValue) {
  Headers h{{"Cookie", "a=1"}, {"X-Velnor-Admin", "1"}, {"cookie", "b=2"}};
  EXPECT_EQ(h.get("cookie"), "a=1");
  EXPECT_EQ(h.get("COOKIE"), "a=1");
  EXPECT_EQ(h.get("x-velnor-admin"), "1");
  EXPECT_EQ(h.get("origin"), std::nullopt);
  EXPECT_EQ(h.get_all("Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_TRUE(h.contains("x-VELNOR-admin"));
}

TEST(Headers, AppendKeepsOrderAndRepeats) {
  Headers h;
  h.append("b", "1");
  h.append("A", "2");
  h.append("b", "3");
  EXPECT_EQ(fields_of(h), (Fields{{"b", "1"}, {"A", "2"}, {"b", "3"}}));
}

TEST(Headers, InsertReplacesEveryValueOfTheName) {
  struct Case {
    Fields before;
    Fields after;
  };
  // With no field of the name the new one goes to the end. In the last case the first
  // Cache-Control keeps its place and spelling and takes no-store, and the later max-age=5 field
  // goes.
  const Case cases[] = {
      {{}, {{"cache-control", "no-store"}}},
      {{{"x", "1"}}, {{"x", "1"}, {"cache-control", "no-store"}}},
      {{{"Cache-Control", "private"}, {"x", "1"}, {"cache-control", "max-age=5"}},
       {{"Cache-Control", "no-store"}, {"x", "1"}}},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [n, v] : c.before) h.append(n, v);
    h.insert("cache-control", "no-store");
    EXPECT_EQ(fields_of(h), c.after);
  }
}

TEST(Headers, ValuesAreBytes) {
  Headers h;
  // The length is given because a plain literal would stop at the zero byte: 7 bytes of scheme, 3
  // of UTF-8, 8 of ".example", the zero and the x make 20.
  h.append("origin", std::string("http://\xe4\xb8\xad.example\x00x", 20));
  EXPECT_EQ(h.get("origin")->size(), 20u);
}

TEST(Headers, EraseRemovesEveryField) {
  Headers h{{"a", "1"}, {"B", "2"}, {"A", "3"}};
  h.erase("a");
  EXPECT_EQ(fields_of(h), (Fields{{"B", "2"}}));
}

}  // namespace
}  // namespace velnor::http
