/*
 * Tests JsonFields, which reads members of a boost::json object into fields and records in its ok
 * flag whether the values had the expected types. An absent or null member leaves the field as it
 * was and keeps ok; a member of the wrong type also leaves the field alone but clears ok. Typed
 * getters return an empty value or null instead of writing a field, and records() builds a list of
 * rows by calling a caller's row reader on each element.
 */
#include "base/json_read.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

namespace qb::base {
namespace {

namespace json = boost::json;

// Every record here has one member `v`; each case says what reading it gives.
struct Case {
  const char* name;
  const char* record;
  bool ok;  // the record stays readable
};

template <class Field>
void expectInto(const Case& c, const Field& start, const Field& want) {
  const json::value v = json::parse(c.record);
  JsonFields f;
  // Starting from a known non-empty value shows whether the read left the field untouched.
  Field got = start;
  f.read(&v.get_object(), "v", got);
  EXPECT_EQ(f.ok, c.ok) << c.name;
  EXPECT_EQ(got, want) << c.name;
}

TEST(JsonFields, TextIntoAField) {
  const Case absent{"absent", R"({})", true}, null{"null", R"({"v":null})", true},
      text{"text", R"({"v":"x"})", true}, number{"number", R"({"v":1})", false};
  expectInto<std::string>(absent, "kept", "kept");
  expectInto<std::string>(null, "kept", "kept");
  expectInto<std::string>(text, "kept", "x");
  expectInto<std::string>(number, "kept", "kept");
}

TEST(JsonFields, BooleansIntoAField) {
  expectInto<bool>({"true", R"({"v":true})", true}, false, true);
  expectInto<bool>({"absent", R"({})", true}, true, true);
  expectInto<bool>({"a string", R"({"v":"true"})", false}, false, false);
  // For an optional field, null leaves nullopt, and a value of the wrong type also leaves nullopt
  // while clearing ok.
  expectInto<std::optional<bool>>({"false", R"({"v":false})", true}, std::nullopt, false);
  expectInto<std::optional<bool>>({"null", R"({"v":null})", true}, std::nullopt, std::nullopt);
  expectInto<std::optional<bool>>({"a number", R"({"v":0})", false}, std::nullopt, std::nullopt);
}

TEST(JsonFields, IntegersOnly) {
  using Opt = std::optional<std::int64_t>;
  const struct {
    Case c;
    Opt want;
  } cases[] = {
      {{"small", R"({"v":-7})", true}, -7},
      {{"int64 max", R"({"v":9223372036854775807})", true}, INT64_MAX},
      {{"beyond int64", R"({"v":9223372036854775808})", false}, std::nullopt},
      {{"fraction", R"({"v":1.5})", false}, std::nullopt},
      {{"integral form of a double", R"({"v":2.0})", false}, std::nullopt},
      {{"exponent", R"({"v":1e3})", false}, std::nullopt},
      {{"a string", R"({"v":"3"})", false}, std::nullopt},
      {{"absent", R"({})", true}, std::nullopt},
      {{"null", R"({"v":null})", true}, std::nullopt},
  };
  // Only exact int64 values are accepted: 9223372036854775808 is one past INT64_MAX, and 2.0 and
  // 1e3 are parsed by boost::json as doubles, so all are refused even though they look integral.
  for (const auto& c : cases) {
    expectInto<Opt>(c.c, std::nullopt, c.want);
    // A plain int64 field starts at 42 and keeps it in every case where the optional stays empty.
    expectInto<std::int64_t>(c.c, 42, c.want.value_or(42));
  }
}

TEST(JsonFields, RawKeepsAnyValueAsText) {
  const json::value v = json::parse(R"({"v":{"a": [1, true, null]},"n":null})");
  JsonFields f;
  std::string got, none = "kept";
  f.raw(&v.get_object(), "v", got);
  f.raw(&v.get_object(), "n", none);
  EXPECT_TRUE(f.ok);
  // raw serialises the member back to compact text, whatever its type; a null member leaves the
  // string as it was.
  EXPECT_EQ(got, R"({"a":[1,true,null]})");
  EXPECT_EQ(none, "kept");
}

TEST(JsonFields, ValuesReadAsEmptyWhenAbsentOrWrong) {
  const json::value v = json::parse(R"({"s":"x","b":true,"o":{},"a":[],"n":null})");
  const json::object* o = &v.get_object();
  JsonFields f;
  EXPECT_EQ(f.str(o, "s"), "x");
  EXPECT_TRUE(f.boolean(o, "b"));
  EXPECT_NE(f.obj(o, "o"), nullptr);
  EXPECT_NE(f.arr(o, "a"), nullptr);
  EXPECT_EQ(f.str(o, "n"), "");
  EXPECT_EQ(f.obj(nullptr, "o"), nullptr) << "no object reads as all absent";
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.str(o, "b"), "");
  // Reading b as text finds a boolean, so it returns an empty string and clears ok.
  EXPECT_FALSE(f.ok);
  JsonFields g;
  // Asking for an array where the member is an object returns null and clears ok.
  EXPECT_EQ(g.arr(o, "o"), nullptr);
  EXPECT_FALSE(g.ok);
}

struct Row {
  std::string id;
  bool on = false;
};
// The per-row reader passed to records(); it receives the same JsonFields, so a type error inside
// a row clears ok for the whole list.
void readRow(JsonFields& f, const json::object& o, Row& r) {
  f.read(&o, "id", r.id);
  f.read(&o, "on", r.on);
}

TEST(JsonFields, ListsOfRecords) {
  const struct {
    const char* name;
    const char* record;
    bool ok;
    std::size_t rows;
  } cases[] = {
      {"absent", R"({})", true, 0},
      {"null", R"({"v":null})", true, 0},
      {"rows", R"({"v":[{"id":"a","on":true},{"id":"b"}]})", true, 2},
      {"a null row reads as an empty one", R"({"v":[null,{"id":"b"}]})", true, 2},
      {"not a list", R"({"v":{}})", false, 0},
      {"a row not an object", R"({"v":[{"id":"a"},"b"]})", false, 1},
      {"a member of the wrong type", R"({"v":[{"id":1}]})", false, 0},
  };
  // A row that is not an object stops the list after the rows already read, keeping one; a row
  // with a member of the wrong type is not kept, leaving zero.
  for (const auto& c : cases) {
    const json::value v = json::parse(c.record);
    JsonFields f;
    std::vector<Row> rows;
    f.records(&v.get_object(), "v", rows, readRow);
    EXPECT_EQ(f.ok, c.ok) << c.name;
    EXPECT_EQ(rows.size(), c.rows) << c.name;
  }
  const json::value v = json::parse(R"({"v":[{"id":"a","on":true},null]})");
  JsonFields f;
  std::vector<Row> rows;
  f.records(&v.get_object(), "v", rows, readRow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "a");
  EXPECT_TRUE(rows[0].on);
  // A null row is kept as a default Row with an empty id.
  EXPECT_EQ(rows[1].id, "");
}

}  // namespace
}  // namespace qb::base
