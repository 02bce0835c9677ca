// Building values: syntax messages with their positions, number classes, strings, nesting.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "json/describe.h"
#include "json/reader.h"

namespace velnor::json {
namespace {

struct ErrorCase {
  std::string input;
  std::string what;
  Category category;
};

class ParseErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrorTest, MessageAndPosition) {
  const ErrorCase& c = GetParam();
  try {
    parse(c.input);
    FAIL() << "parsed: " << c.input;
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), c.what) << c.input;
    EXPECT_EQ(e.category(), c.category) << c.input;
    EXPECT_TRUE(e.path().empty());
  }
}

const Category kSyntax = Category::syntax;
const Category kEof = Category::eof;

INSTANTIATE_TEST_SUITE_P(
    Messages, ParseErrorTest,
    testing::Values(
        ErrorCase{"", "EOF while parsing a value at line 1 column 0", kEof},
        ErrorCase{"   ", "EOF while parsing a value at line 1 column 3", kEof},
        ErrorCase{"\n\n", "EOF while parsing a value at line 3 column 0", kEof},
        ErrorCase{"nul", "EOF while parsing a value at line 1 column 3", kEof},
        ErrorCase{"nulx", "expected ident at line 1 column 4", kSyntax},
        ErrorCase{"{\n  \"a\": trux}", "expected ident at line 2 column 11", kSyntax},
        ErrorCase{"x", "expected value at line 1 column 1", kSyntax},
        ErrorCase{"[1, x]", "expected value at line 1 column 5", kSyntax},
        ErrorCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1", kSyntax},
        ErrorCase{"\f{}", "expected value at line 1 column 1", kSyntax},
        ErrorCase{"{} x", "trailing characters at line 1 column 4", kSyntax},
        ErrorCase{"{}\n{}", "trailing characters at line 2 column 1", kSyntax},
        ErrorCase{"1 2", "trailing characters at line 1 column 3", kSyntax},
        ErrorCase{"[1,]", "trailing comma at line 1 column 4", kSyntax},
        ErrorCase{"{\"a\":1,}", "trailing comma at line 1 column 8", kSyntax},
        ErrorCase{"[1 2]", "expected `,` or `]` at line 1 column 4", kSyntax},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8", kSyntax},
        ErrorCase{"{1:2}", "key must be a string at line 1 column 2", kSyntax},
        ErrorCase{"{,}", "key must be a string at line 1 column 2", kSyntax},
        ErrorCase{"{\"a\":1,2}", "key must be a string at line 1 column 8", kSyntax},
        ErrorCase{"{\"a\" 1}", "expected `:` at line 1 column 6", kSyntax},
        ErrorCase{"[1", "EOF while parsing a list at line 1 column 2", kEof},
        ErrorCase{"[", "EOF while parsing a list at line 1 column 1", kEof},
        ErrorCase{"[1,", "EOF while parsing a value at line 1 column 3", kEof},
        ErrorCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6", kEof},
        ErrorCase{"{\"a\"", "EOF while parsing an object at line 1 column 4", kEof},
        ErrorCase{"{\"a\":", "EOF while parsing a value at line 1 column 5", kEof},
        ErrorCase{"\"abc", "EOF while parsing a string at line 1 column 4", kEof},
        ErrorCase{"\"a\\", "EOF while parsing a string at line 1 column 3", kEof},
        ErrorCase{"\"a\\x\"", "invalid escape at line 1 column 4", kSyntax},
        ErrorCase{"\"\\u12\"", "EOF while parsing a string at line 1 column 6", kEof},
        ErrorCase{"\"\\u12g4\"", "invalid escape at line 1 column 6", kSyntax},
        ErrorCase{"01", "invalid number at line 1 column 2", kSyntax},
        ErrorCase{"-01", "invalid number at line 1 column 3", kSyntax},
        ErrorCase{"-", "EOF while parsing a value at line 1 column 1", kEof},
        ErrorCase{"-a", "invalid number at line 1 column 2", kSyntax},
        ErrorCase{"+1", "expected value at line 1 column 1", kSyntax},
        ErrorCase{".5", "expected value at line 1 column 1", kSyntax},
        ErrorCase{"1.", "EOF while parsing a value at line 1 column 2", kEof},
        ErrorCase{"1.e5", "invalid number at line 1 column 3", kSyntax},
        ErrorCase{"1e", "EOF while parsing a value at line 1 column 2", kEof},
        ErrorCase{"1e+x", "invalid number at line 1 column 4", kSyntax},
        ErrorCase{"1e400", "number out of range at line 1 column 5", kSyntax},
        ErrorCase{"[-1.5e99999]", "number out of range at line 1 column 11", kSyntax},
        ErrorCase{"NaN", "expected value at line 1 column 1", kSyntax},
        ErrorCase{"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2", kSyntax},
        ErrorCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", kSyntax},
        ErrorCase{"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", kSyntax},
        // Bad UTF-8 is reported after the closing quote.
        ErrorCase{"\"\xFF\"", "invalid unicode code point at line 1 column 3", kSyntax},
        ErrorCase{"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4", kSyntax},
        ErrorCase{"\"\xE0\x80\xAF\"", "invalid unicode code point at line 1 column 5", kSyntax},
        ErrorCase{"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5", kSyntax},
        ErrorCase{"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6", kSyntax},
        ErrorCase{"\"\xE4\xB8\"", "invalid unicode code point at line 1 column 4", kSyntax},
        ErrorCase{"{\"k\xFF\":1}", "invalid unicode code point at line 1 column 5", kSyntax},
        ErrorCase{"\"\xFF", "EOF while parsing a string at line 1 column 2", kEof},
        ErrorCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", kSyntax},
        ErrorCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", kSyntax},
        ErrorCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9", kSyntax},
        ErrorCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13", kSyntax},
        ErrorCase{"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13", kSyntax},
        ErrorCase{"\"\\ud800", "EOF while parsing a string at line 1 column 7", kEof},
        ErrorCase{std::string(129, '['), "recursion limit exceeded at line 1 column 129", kSyntax},
        ErrorCase{"[{{", "key must be a string at line 1 column 3", kSyntax}));

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + std::string(depth, '}');
}

TEST(ParseDepth, AllowsOneHundredTwentyEightLevels) {
  EXPECT_NO_THROW(parse(nested_arrays(128)));
  EXPECT_NO_THROW(parse(nested_objects(128)));
}

TEST(ParseDepth, RefusesTheOneHundredTwentyNinthLevel) {
  try {
    parse(nested_objects(129));
    FAIL();
  } catch (const Error& e) {
    // The 129th "{" is byte 5 * 128 + 1 of the line.
    EXPECT_EQ(std::string(e.what()), "recursion limit exceeded at line 1 column 641");
  }
  EXPECT_THROW(parse(nested_arrays(129)), Error);
}

TEST(ParseDepth, SkippedValuesHaveNoLimit) {
  const std::string deep = nested_arrays(5000);
  Reader reader(deep);
  reader.skip_value();
  reader.finish();
  const std::string too_deep = nested_arrays(129);
  Reader limited(too_deep);
  EXPECT_THROW(limited.skip_value(Reader::Depth::limited), Error);
}

struct NumberCase {
  std::string input;
  nlohmann::json::value_t type;
  std::string dump;
};

class NumberClassTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberClassTest, Class) {
  const NumberCase& c = GetParam();
  const nlohmann::json v = parse(c.input);
  EXPECT_EQ(v.type(), c.type) << c.input;
  EXPECT_EQ(v.dump(), c.dump) << c.input;
}

using T = nlohmann::json::value_t;
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberClassTest,
    testing::Values(NumberCase{"0", T::number_unsigned, "0"},
                    NumberCase{"5", T::number_unsigned, "5"},
                    NumberCase{"18446744073709551615", T::number_unsigned, "18446744073709551615"},
                    NumberCase{"18446744073709551616", T::number_float, "1.8446744073709552e+19"},
                    NumberCase{"-1", T::number_integer, "-1"},
                    NumberCase{"-9223372036854775808", T::number_integer, "-9223372036854775808"},
                    NumberCase{"-9223372036854775809", T::number_float, "-9.223372036854776e+18"},
                    NumberCase{"-0", T::number_float, "-0.0"},
                    NumberCase{"1.0", T::number_float, "1.0"},
                    NumberCase{"1e2", T::number_float, "100.0"},
                    NumberCase{"2.5E-3", T::number_float, "0.0025"},
                    NumberCase{"-0.0", T::number_float, "-0.0"},
                    NumberCase{"1e-400", T::number_float, "0.0"},
                    NumberCase{"-1e-400", T::number_float, "-0.0"},
                    NumberCase{"0e99999", T::number_float, "0.0"},
                    NumberCase{"4.9e-324", T::number_float, "5e-324"}));

TEST(ParseValue, StringsAndEscapes) {
  EXPECT_EQ(parse("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"").get<std::string>(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(parse("\"\\u00e9\\u4E2D\"").get<std::string>(), "\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(parse("\"\\ud83d\\ude00\"").get<std::string>(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(parse("\"\\u0000\"").get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(parse("\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\x7F\"").get<std::string>(),
            "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\x7F");
  const std::string long_text(100000, 'x');
  EXPECT_EQ(parse("\"" + long_text + "\\n" + long_text + "\"").get<std::string>(),
            long_text + "\n" + long_text);
}

TEST(ParseValue, Structure) {
  EXPECT_EQ(parse(" \t\r\n{\"b\": [1, -2, 3.5, true, false, null, \"x\", {}, []]} \n").dump(),
            "{\"b\":[1,-2,3.5,true,false,null,\"x\",{},[]]}");
  EXPECT_EQ(parse("{\"a\":1,\"a\":{\"c\":2}}").dump(), "{\"a\":{\"c\":2}}");
  EXPECT_EQ(parse("[[[]],{\"a\":[{}]}]").dump(), "[[[]],{\"a\":[{}]}]");
}

struct FloatCase {
  double value;
  std::string text;
};

class FloatFormatTest : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatFormatTest, Text) { EXPECT_EQ(format_float(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Floats, FloatFormatTest,
                         testing::Values(FloatCase{1.0, "1.0"}, FloatCase{12.0, "12.0"},
                                         FloatCase{-2.5, "-2.5"}, FloatCase{0.1, "0.1"},
                                         FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"},
                                         FloatCase{1e15, "1000000000000000.0"},
                                         FloatCase{1e16, "10000000000000000.0"},
                                         FloatCase{1.5e17, "150000000000000000.0"},
                                         FloatCase{18446744073709551616.0, "18446744073709552000.0"},
                                         FloatCase{-9223372036854775809.0, "-9223372036854776000.0"},
                                         FloatCase{123456.789, "123456.789"},
                                         FloatCase{1.5e20, "150000000000000000000.0"},
                                         FloatCase{1e-5, "0.00001"}, FloatCase{1.5e-5, "0.000015"},
                                         FloatCase{1e-6, "0.000001"}, FloatCase{1.5e-7, "0.00000015"},
                                         FloatCase{-1.25e-10, "-0.000000000125"},
                                         FloatCase{1e300, "1" + std::string(300, '0') + ".0"},
                                         FloatCase{5e-324, "0." + std::string(323, '0') + "5"},
                                         FloatCase{1.7976931348623157e308,
                                                   "17976931348623157" + std::string(292, '0') + ".0"}));

TEST(QuoteText, EscapesLikeTheMessages) {
  EXPECT_EQ(quote_text("text"), "\"text\"");
  EXPECT_EQ(quote_text(std::string("a\"b\\c\n\t\r\0", 9)), "\"a\\\"b\\\\c\\n\\t\\r\\0\"");
  EXPECT_EQ(quote_text("\x1B\x7F'"), "\"\\u{1b}\\u{7f}'\"");
  EXPECT_EQ(quote_text("\xE4\xB8\xAD \xC3\xA9"), "\"\xE4\xB8\xAD \xC3\xA9\"");
  EXPECT_EQ(quote_text("\xC2\xA0|e\xCC\x81|\xE2\x80\x8B"), "\"\\u{a0}|e\\u{301}|\\u{200b}\"");
}

}  // namespace
}  // namespace velnor::json
