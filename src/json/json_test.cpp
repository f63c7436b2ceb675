/*
 * Checks the JSON writer, parser, number conversions, typed decoder and key sorting, mostly
 * against exact text, so one changed escape or one changed word in a decoder error fails a test.
 * Many cases sit in tables that pair an input with its expected output. The raw-text and decoder
 * tests begin with Parse, since both work on the value tree it returns. The tests share no state
 * with one another.
 */
#include "json/json.h"

#include <gtest/gtest.h>

namespace zv::json {
namespace {

TEST(JsonWrite, EscapingRules) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\nret\rtab\t", R"("line\nret\rtab\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"quote\"back\\", R"("quote\"back\\")"},
      {"\xff", R"("\ufffd")"},
      {"ok\xc3", R"("ok\ufffd")"},
      {"é€😀", "\"é€😀\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (auto& c : cases) EXPECT_EQ(Write(Value(c.in)), c.want);
}

// Rows stand on both sides of each switch to exponent form: 0.000001 and 1e20 are written in full,
// 1e-7 and 1e21 are not. The exponent carries no padding zero, unlike printf's 1e-07.
TEST(JsonWrite, Floats) {
  struct {
    double in;
    const char* want;
  } cases[] = {{1.5, "1.5"}, {0.1, "0.1"},     {1e-7, "1e-7"},  {1e21, "1e+21"},
               {1e20, "100000000000000000000"}, {123456789.0, "123456789"}, {0.000001, "0.000001"},
               {2.5e-8, "2.5e-8"}, {0, "0"}};
  for (auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want) << c.in;
}

TEST(JsonWrite, OrderAndIndent) {
  Value o = Value::MakeObject();
  o.Set("z", 1).Set("a", Value::MakeArray()).Set("m", Value::MakeObject());
  o.Set("l", Value(Value::Array{Value(true), Value()}));
  EXPECT_EQ(Write(o), R"({"z":1,"a":[],"m":{},"l":[true,null]})");
  EXPECT_EQ(WriteIndent(o), "{\n\t\"z\": 1,\n\t\"a\": [],\n\t\"m\": {},\n\t\"l\": [\n\t\ttrue,\n\t\tnull\n\t]\n}");
  // The map compares keys as strings, so "10" comes before "9" because '1' sorts below '9'.
  std::map<std::string, int> m{{"9", 1}, {"10", 2}};
  EXPECT_EQ(Write(Value::FromMap(m)), R"({"10":2,"9":1})");
}

TEST(JsonParse, RoundTripAndErrors) {
  auto r = Parse(R"( {"a": [1, -2.5e3, "x\u00e9\ud83d\ude00"], "b": {"c": null}, "a": true} )");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The number keeps its literal -2.5e3, while string escapes are decoded and written back as
  // UTF-8, the surrogate pair becoming one character. Both members named a are written; only Find
  // picks the last.
  EXPECT_EQ(Write(*r), R"({"a":[1,-2.5e3,"xé😀"],"b":{"c":null},"a":true})");
  EXPECT_TRUE(r->Find("a")->AsBool());  // duplicate key: last wins

  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"abc", "[1] x", "{\"a\":1,}",
                          "\"\x01\"", "nul", "[\"\\q\"]"})
    EXPECT_FALSE(Parse(bad).ok()) << bad;
}

TEST(JsonParse, DepthIsBounded) {
  std::string deep(100000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r.ok());
  // The input is also unclosed, so a bare failure would prove little; the message shows that the
  // depth limit stopped it. The next check nests exactly kMaxDepth arrays, which is still allowed.
  EXPECT_NE(r.error().Message().find("max depth"), std::string::npos);
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).ok());
}

// 9223372036854775808 is one past the int64_t maximum, and 18446744073709551615 is the uint64_t
// maximum itself.
TEST(JsonNumbers, StrictIntegerConversion) {
  EXPECT_EQ(Parse("42")->GetInt64().value(), 42);
  EXPECT_FALSE(Parse("1.0")->GetInt64().ok());
  EXPECT_FALSE(Parse("9223372036854775808")->GetInt64().ok());
  EXPECT_EQ(Parse("18446744073709551615")->GetUint64().value(), 18446744073709551615ULL);
  EXPECT_FALSE(Parse("-1")->GetUint64().ok());
  EXPECT_FALSE(Parse("\"1\"")->GetInt64().ok());
}

}  // namespace
}  // namespace zv::json

#include "json/decode.h"

namespace zv::json {
namespace {

TEST(JsonRaw, KeptByteForByteOnRequest) {
  std::string doc = R"({"params" : { "b":1,  "a" : [1.50, "\u00e9"] }, "id":  7 })";
  auto r = Parse(doc, kMaxDepth, true);
  ASSERT_TRUE(r.ok());
  // White space inside the value is kept, but the space between the colon and the value is not
  // part of it.
  EXPECT_EQ(r->Find("params")->RawText(), R"({ "b":1,  "a" : [1.50, "\u00e9"] })");
  EXPECT_EQ(r->Find("params")->Find("a")->AsArray()[0].RawText(), "1.50");
  EXPECT_EQ(r->Find("id")->RawText(), "7");
  EXPECT_EQ(r->RawText(), doc.substr(0, doc.size()));
  // Copies share the document; the original text can go away.
  Value params = *r->Find("params");
  // This assignment destroys the tree that Find pointed into, so params has to be a copy and not
  // the pointer.
  r = Parse("0");
  EXPECT_EQ(params.Find("b")->RawText(), "1");
  EXPECT_TRUE(Parse(doc)->Find("id")->RawText().empty());
}

// The defaults differ from what a decoder would write for an empty value, so a field that null or
// a missing key leaves alone can be told from one that was reset.
struct Rec {
  uint8_t major = 0;
  std::string name = "keep";
  bool on = false;
  std::vector<std::string> mask;
  int32_t n = -1;
};

Error DecodeRec(std::string_view text, Rec& r) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  // Field calls chain without a check between them; the outcome is read once through Err.
  ObjectDecoder d(*v, "Rec");
  d.Field("major", r.major).Field("name", r.name).Field("on", r.on).Field("mask", r.mask).Field("n", r.n);
  return d.Err();
}

TEST(ObjectDecoder, StrictTypesNullAndUnknownKeys) {
  struct {
    const char* in;
    const char* err;  // "" = ok
  } cases[] = {
      {R"({"major":1,"name":"Mirelo","on":true,"mask":["a","b"],"n":-5,"extra":{}})", ""},
      {R"({"name":null,"major":null})", ""},
      {"null", ""},
      {R"({"major":256})", "json: field Rec.major: cannot unmarshal number 256 into uint8"},
      {R"({"major":-1})", "json: field Rec.major: cannot unmarshal number -1 into uint8"},
      {R"({"major":1.0})", "json: field Rec.major: cannot unmarshal number 1.0 into uint8"},
      {R"({"major":"1"})", "json: field Rec.major: cannot unmarshal string into uint8"},
      {R"({"on":1})", "json: field Rec.on: cannot unmarshal number 1 into bool"},
      {R"({"mask":"a"})", "json: field Rec.mask: cannot unmarshal string into list"},
      {R"({"mask":[1]})", "json: field Rec.mask: cannot unmarshal number 1 into string"},
      {R"({"n":2147483648})", "json: field Rec.n: cannot unmarshal number 2147483648 into int32"},
      {R"([1])", "json: cannot unmarshal array into Rec"},
  };
  for (auto& c : cases) {
    Rec r;
    Error e = DecodeRec(c.in, r);
    EXPECT_EQ(e ? e.Message() : "", c.err) << c.in;
  }
  Rec r;
  // The null leaves name at its default, and of the two major members the later 9 is stored.
  ASSERT_FALSE(DecodeRec(R"({"name":null,"major":7,"major":9})", r));
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.major, 9);
}

}  // namespace
}  // namespace zv::json

namespace zv::json {
namespace {

TEST(JsonCompactAndSort, KeepBytesAndSortMaps) {
  auto c = Compact(" { \"a b\" : [ 1.50 , \"x\\\" y\\u00e9\" ] ,\n\t\"c\":{} } ");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, R"({"a b":[1.50,"x\" y\u00e9"],"c":{}})");
  EXPECT_FALSE(Compact("{").ok());
  auto v = Parse(R"({"b":{"z":1,"10":2,"9":3},"a":[{"y":1,"x":2}],"b2":null,"b":{"k":0}})");
  // The second b replaces the first whole, with no merging, so z, 10 and 9 vanish and only k
  // remains. Sorting also reaches objects inside arrays, as x and y show.
  EXPECT_EQ(WriteIndent(SortKeys(*v)),
            "{\n\t\"a\": [\n\t\t{\n\t\t\t\"x\": 2,\n\t\t\t\"y\": 1\n\t\t}\n\t],\n\t\"b\": {\n\t\t\"k\": 0\n\t},\n\t\"b2\": null\n}");
}

}  // namespace
}  // namespace zv::json
