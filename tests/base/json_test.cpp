/*
 * Covers the JSON layer: string escaping and shortest number forms in the writer, records
 * marshalled in declared field order through JsonFields, decoder rules for missing, null,
 * duplicate and invalid input, and raw-value helpers. Quote runs AppendString alone, so escaping
 * can be checked without a record. Sample holds one field of each supported kind, plus the flags
 * that control how empty values are written. It is used both for exact output text and for a round
 * trip that must reproduce every value.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/json_record.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "testing/golden.h"

namespace vlm::json {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"back\\slash/solidus", R"("back\\slash/solidus")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"é 日本 😀", "\"é 日本 😀\""},
      // Each invalid byte becomes one U+FFFD, written as the character itself.
      {"ok\xff" "end", "\"ok\xEF\xBF\xBD" "end\""},
      {"\xE6\x97", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // truncated sequence
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

// The cases fix where the writer switches to exponent form: 1e20 is written in full and 1e21 as
// 1e+21, and 1e-6 stays positional while 1e-7 uses an exponent. Integral values get no decimal
// point, and 0.1 keeps its shortest form.
TEST(JsonWriterTest, FloatForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {3, "3"},          {12.5, "12.5"},       {0, "0"},
      {1e21, "1e+21"},   {1e-7, "1e-7"},       {1e-6, "0.000001"},
      {1e20, "100000000000000000000"},         {123456789.123, "123456789.123"},
      {0.1, "0.1"},      {-2.5, "-2.5"},       {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendDouble(out, c.in));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  // Infinity and NaN have no JSON form, so AppendDouble reports failure for them.
  EXPECT_FALSE(AppendDouble(out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(AppendDouble(out, std::numeric_limits<double>::quiet_NaN()));
}

TEST(JsonWriterTest, GoldenListingPrices) {
  // Each golden listing entry pairs a price with the exact text the writer must produce for it.
  testing::Golden().root().Find("listing_prices")->ForEachElement([](const Value& v) {
    std::string out;
    AppendDouble(out, v.Find("price")->GetDouble());
    EXPECT_EQ(out, v.Find("price_text")->GetString());
  });
}

struct Inner {
  std::string name;
  // Inner is a one-field record, held through std::optional in Sample to check that a nested
  // object is written and read back.
  static constexpr auto JsonFields() { return Fields(F("name", &Inner::name)); }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
  std::string text;
  int64_t count = 0;
  uint64_t nonce = 0;
  double ratio = 0;
  bool flag = false;
  Time when;
  Bytes key;
  std::vector<std::string> list;
  std::vector<std::string> always_list;
  std::map<std::string, std::vector<std::string>> table;
  std::optional<Inner> inner;
  std::string omitted;
  Duration period{0};
  // The F flags decide how empty values are written: with no flag an empty list or byte string is
  // written as null, kEmptyAsArray writes [], and kOmitEmpty drops the key entirely, as the
  // expected text of the next test shows.
  static constexpr auto JsonFields() {
    return Fields(F("text", &Sample::text), F("count", &Sample::count), F("nonce", &Sample::nonce),
                  F("ratio", &Sample::ratio), F("flag", &Sample::flag), F("when", &Sample::when),
                  F("key", &Sample::key), F("list", &Sample::list),
                  F("always_list", &Sample::always_list, kEmptyAsArray), F("table", &Sample::table, kOmitEmpty),
                  F("inner", &Sample::inner, kOmitEmpty), F("omitted", &Sample::omitted, kOmitEmpty),
                  F("period", &Sample::period));
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

TEST(JsonRecordTest, WritesDeclaredOrderAndEmptyForms) {
  Sample s;
  // A default Sample also shows the zero Time as 0001-01-01T00:00:00Z and a zero Duration as the
  // integer 0.
  EXPECT_EQ(Marshal(s),
            R"({"text":"","count":0,"nonce":0,"ratio":0,"flag":false,"when":"0001-01-01T00:00:00Z",)"
            R"("key":null,"list":null,"always_list":[],"period":0})");
}

TEST(JsonRecordTest, IndentedForm) {
  Sample s;
  s.list = {"a"};
  // The table is not omitted because it has one entry, and that entry's empty list is written as
  // null.
  s.table = {{"k", {}}};
  s.inner = Inner{"n"};
  EXPECT_EQ(MarshalIndent(s),
            "{\n  \"text\": \"\",\n  \"count\": 0,\n  \"nonce\": 0,\n  \"ratio\": 0,\n  \"flag\": false,\n"
            "  \"when\": \"0001-01-01T00:00:00Z\",\n  \"key\": null,\n  \"list\": [\n    \"a\"\n  ],\n"
            "  \"always_list\": [],\n  \"table\": {\n    \"k\": null\n  },\n  \"inner\": {\n    \"name\": \"n\"\n  },\n"
            "  \"period\": 0\n}");
}

TEST(JsonRecordTest, RoundTripKeepsExactValues) {
  Sample s;
  s.text = "a<b>\xE2\x80\xA8";
  // The extreme integers check that the full int64 and uint64 ranges come back exactly, and the
  // time carries a fractional second and a -05:30 offset that must survive.
  s.count = std::numeric_limits<int64_t>::min();
  s.nonce = std::numeric_limits<uint64_t>::max();
  s.ratio = 0.1;
  s.flag = true;
  s.when = Time::Parse("2025-12-15T23:37:55.5-05:30").value();
  s.key = {0, 1, 2, 255};
  s.list = {"x", "y"};
  s.table = {{"👍", {"n1", "n2"}}};
  s.inner = Inner{"in"};
  s.omitted = "o";
  s.period = std::chrono::hours(24);
  Sample back;
  ASSERT_TRUE(Unmarshal(Marshal(s), back));
  EXPECT_EQ(back, s);
  // Marshalling the decoded copy gives the same text, so the output is stable across a round trip.
  EXPECT_EQ(Marshal(back), Marshal(s));
}

TEST(JsonRecordTest, DecodingRules) {
  Sample s;
  s.text = "kept";
  s.list = {"dropped by null"};
  // Unknown keys are skipped however deeply they nest, and a null for count does not make the
  // decode fail.
  ASSERT_TRUE(Unmarshal(R"({"unknown":{"deep":[1,2,{"x":null}]},"count":null,"list":null,"nonce":7,"nonce":8})", s));
  EXPECT_EQ(s.text, "kept");      // missing key leaves the value
  EXPECT_TRUE(s.list.empty());    // null empties a list
  EXPECT_EQ(s.nonce, 8u);         // a later duplicate wins

  // Each input must make Unmarshal fail on a fresh Sample. The cases are wrong JSON types, numbers
  // that are not exact integers or do not fit the target, text that the field types reject, a
  // value too large for a double, trailing text, invalid UTF-8, truncated input and empty input.
  struct Bad {
    const char* text;
  } bad[] = {
      {R"({"count":"1"})"},        // wrong type
      {R"({"count":1.5})"},        // not an integer
      {R"({"count":1e3})"},        // exponent form is not an integer
      {R"({"nonce":-1})"},         // negative into unsigned
      {R"({"count":9223372036854775808})"},  // out of int64 range
      {R"({"nonce":18446744073709551616})"}, // out of uint64 range
      {R"({"period":"24h"})"},     // durations are integers
      {R"({"when":"yesterday"})"},
      {R"({"key":"not base64!"})"},
      {R"({"list":"x"})"},
      {R"({"ratio":1e999})"},
      {R"({"text":"x"} trailing)"},
      {"{\"text\":\"\xff\"}"},     // invalid UTF-8 in the input
      {R"([1,2)"},
      {""},
  };
  for (const auto& b : bad) {
    Sample t;
    EXPECT_FALSE(Unmarshal(b.text, t)) << b.text;
  }
}

TEST(JsonValueTest, DeepNestingIsRefusedNotCrashed) {
  // Ten thousand opening brackets followed by as many closing ones are well formed but nest deeper
  // than the parser accepts, so Parse returns an error.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_FALSE(Document::Parse(deep));
}

TEST(JsonValueTest, RawMemberKeepsExactBytes) {
  const std::string text = R"({"a":1, "payload" : { "x" : [1, 2] } , "b":"s", "n": 12 })";
  // RawMember returns the member's value exactly as written, keeping its inner spacing but
  // dropping the whitespace around it.
  EXPECT_EQ(RawMember(text, "payload").value(), R"({ "x" : [1, 2] })");
  EXPECT_EQ(RawMember(text, "b").value(), R"("s")");
  EXPECT_EQ(RawMember(text, "n").value(), "12");
  EXPECT_FALSE(RawMember(text, "missing"));
  // With a duplicated key the last occurrence is returned, which matches the decoder's rule that a
  // later duplicate wins.
  EXPECT_EQ(RawMember(R"({"p":1,"p":[2]})", "p").value(), "[2]");
}

}  // namespace
}  // namespace vlm::json

namespace vlm::json {
namespace {

// Envelope holds a RawJson member, so a payload can be carried without being decoded into a type.
struct Envelope {
  int type = 0;
  RawJson payload;
  static constexpr auto JsonFields() { return Fields(F("type", &Envelope::type), F("payload", &Envelope::payload)); }
};

TEST(JsonRecordTest, RawJsonFieldsCarryTheValueCompactly) {
  Envelope e;
  ASSERT_TRUE(Unmarshal(R"({"type":8,"payload":{ "a" : [1, "<"] }})", e));
  EXPECT_EQ(e.payload.text, R"({"a":[1,"\u003c"]})");
  EXPECT_EQ(Marshal(e), R"({"type":8,"payload":{"a":[1,"\u003c"]}})");
  Envelope absent;
  // A RawJson that was never set is written as null.
  EXPECT_EQ(Marshal(absent), R"({"type":0,"payload":null})");
}

}  // namespace
}  // namespace vlm::json
