// Conformance against the web-platform-tests URL data: every absolute-URL case of
// urltestdata.json, the protocol setter cases of setters_tests.json, and toascii.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "url/url.h"

namespace velnor::url {
namespace {

using nlohmann::json;

// The data lives beside the project, not in it: a clone elsewhere skips these tests, and CI,
// which has the data, fails without it.
class WptUrl : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running. When CI is exactly "true" the directory
  // check is bypassed, so absent data makes load() throw inside the test instead. The null check
  // has to precede the string_view, which cannot be built from a null pointer.
  void SetUp() override {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") return;
    if (!std::filesystem::is_directory(VELNOR_WPT_URL_DIR)) {
      GTEST_SKIP() << "no web-platform-tests URL data in " << VELNOR_WPT_URL_DIR;
    }
  }
};

// Throws when the file cannot be opened, and json::parse throws on malformed text, so either one
// fails the calling test rather than yielding an empty list.
json load(const std::string& name) {
  const std::string path = std::string(VELNOR_WPT_URL_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return json::parse(in);
}

// Inputs whose host needs UTS #46 data newer than the installed ICU's (ICU 72, Unicode 15.0);
// that ICU decides them differently, through no fault of the parser. Where a newer ICU agrees
// with the test data they simply pass.
const std::map<std::string, std::string>& newer_unicode_cases() {
  // Keys are compared with the whole input string of a toascii.json entry, so they must match it
  // exactly. The map is built once, on the first call, which lets callers compare find() from one
  // call with end() from another.
  static const std::map<std::string, std::string> cases = {
      {"look\u180Eout.net", "U+180E: ignored in newer data, disallowed in ICU 72"},
      {"look\u206Bout.net", "U+206B: ignored in newer data, disallowed in ICU 72"},
      {"\u04C0.com", "U+04C0: mapped to U+04CF in newer data, disallowed in ICU 72"},
      {"\U0002F868.com", "U+2F868: mapped to U+36FC in newer data, disallowed in ICU 72"},
      {"\u2183.com", "U+2183: mapped to U+2184 in newer data, disallowed in ICU 72"},
      {"\u1E9E.com", "U+1E9E: mapped to U+00DF in newer data, to \"ss\" in ICU 72"},
      {"\u1E9E.foo.com", "U+1E9E: mapped to U+00DF in newer data, to \"ss\" in ICU 72"},
  };
  return cases;
}

// Translates a key of the test data into the matching accessor. An unknown key throws, so an
// expectation that nobody mapped fails the test instead of going unchecked.
std::string component(const Url& url, const std::string& name) {
  if (name == "href") return url.href();
  if (name == "protocol") return url.protocol();
  if (name == "username") return url.username();
  if (name == "password") return url.password();
  if (name == "host") return url.host();
  if (name == "hostname") return url.hostname();
  if (name == "port") return url.port();
  if (name == "pathname") return url.pathname();
  if (name == "search") return url.search();
  if (name == "hash") return url.hash();
  if (name == "origin") return url.origin();
  throw std::logic_error("unknown component " + name);
}

// Each name here must also be handled by component(), which throws otherwise.
const char* const kComponents[] = {"href", "protocol", "username", "password", "host", "hostname",
                                   "port", "pathname", "search", "hash", "origin"};

TEST_F(WptUrl, AbsoluteUrlsParseAsTheStandardSays) {
  int checked = 0;
  for (const auto& test : load("urltestdata.json")) {
    // Entries that are not objects hold no case, and the type check must come first because only
    // objects can be indexed by key. Cases with a base are left out, as try_parse is given the
    // input alone.
    if (!test.is_object() || !test["base"].is_null()) continue;
    const std::string input = test["input"];
    ++checked;
    // Dumping the input as JSON quotes it and escapes control characters, so tabs and newlines
    // stay visible in the trace.
    SCOPED_TRACE("input: " + json(input).dump());
    const auto url = Url::try_parse(input);
    if (test.value("failure", false)) {
      // The message is evaluated only when the expectation fails, which is when url holds a value,
      // so the dereference is valid.
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    // Fatal, unlike the other checks, because the loop below dereferences url. It ends the whole
    // test, so later cases are not reached.
    ASSERT_TRUE(url.has_value());
    for (const char* name : kComponents) {
      if (!test.contains(name)) continue;
      EXPECT_EQ(component(*url, name), test[name].get<std::string>()) << name;
    }
  }
  std::cout << "urltestdata.json: " << checked << " absolute cases checked\n";
  // An exact count catches cases dropped by the filter above or by changed data; it has to be
  // updated together with the data.
  EXPECT_EQ(checked, 555);
}

TEST_F(WptUrl, ProtocolSetterFollowsTheStandard) {
  int checked = 0;
  // The document needs a name here: the loop walks a reference into it, and before C++23 a
  // temporary indexed in the loop header would be destroyed before the first pass.
  const json setters = load("setters_tests.json");
  for (const auto& test : setters["protocol"]) {
    const std::string href = test["href"];
    const std::string value = test["new_value"];
    SCOPED_TRACE("href: " + json(href).dump() + " new value: " + json(value).dump());
    auto url = Url::parse(href);
    url.set_protocol(value);
    for (const auto& [name, expected] : test["expected"].items()) {
      EXPECT_EQ(component(url, name), expected.get<std::string>()) << name;
    }
    ++checked;
  }
  std::cout << "setters_tests.json: " << checked << " protocol cases checked\n";
  EXPECT_GT(checked, 0);
}

// Domain mapping (UTS #46 through ICU) as seen through the host of "https://{input}/x".
TEST_F(WptUrl, DomainToAsciiAgreesExceptForNewerUnicode) {
  int checked = 0;
  int differing = 0;
  for (const auto& test : load("toascii.json")) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    ++checked;
    const auto url = Url::try_parse("https://" + input + "/x");
    // A null output means the domain must be rejected; otherwise the host has to match exactly.
    // The has_value() test comes first so that host() is not called on an empty result.
    const bool agrees = test["output"].is_null()
                            ? !url.has_value()
                            : url.has_value() && url->host() == test["output"].get<std::string>();
    if (agrees) continue;
    ++differing;
    const std::string outcome = "input " + json(input).dump() + " gave " +
                                (url ? json(url->host()).dump() : std::string("failure")) +
                                ", expected " + test["output"].dump();
    // A difference listed in the table is only printed with its reason, while an unlisted one
    // fails the test.
    const auto known = newer_unicode_cases().find(input);
    if (known == newer_unicode_cases().end()) {
      ADD_FAILURE() << outcome;
    } else {
      std::cout << outcome << " (" << known->second << ")\n";
    }
  }
  std::cout << "toascii.json: " << checked << " cases, " << differing
            << " decided differently by the installed ICU\n";
}

}  // namespace
}  // namespace velnor::url
