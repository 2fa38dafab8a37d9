// Enumeration and parameter stores, and the header library's enumeration lookup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "EnumStore.h"
#include "Helper.h"
#include "platform/config/ParamStore.h"
#include "tests/support/TempDir.h"

namespace {

// Prefix for the paths of the shipped configuration files; the macro must expand to a string
// literal that the build supplies.
const std::string kRoot = TRK_SOURCE_DIR;

}  // namespace

TEST(EnumStore, NamesIdsAndBitUnions) {
  auto store = EnumStore::from_text(
      R"({"RESOURCE": {"IMG": 262144, "FEAT": 524288, "ALL": 7}, "TASKFUNC": {}})", "test");
  // A type with no names in it, such as TASKFUNC here, still counts as a type.
  ASSERT_EQ(store->_mapType2EnumBase.size(), 2u);
  const auto& res = *store->_mapType2EnumBase.at("RESOURCE");
  EXPECT_EQ(res.convert(262144), "IMG");
  EXPECT_EQ(res.convert(7), "ALL");
  // convert matches the whole id only: 3 is a subset of the bits of ALL (7) but has no name
  // itself, so it comes out as type#id.
  EXPECT_EQ(res.convert(3), "RESOURCE#3");
  // The union is 786432, which has no name of its own, so print splits it into bits 18 and 19 and
  // joins their names.
  EXPECT_EQ(res.print(262144 | 524288), "IMG|FEAT");
  // A name for the whole value wins over splitting it into bits.
  EXPECT_EQ(res.print(7), "ALL");
  // Bit 0 has no name here, so the whole sum 262144 + 1 is printed as a number; IMG is not shown
  // beside a leftover.
  EXPECT_EQ(res.print(262144 | 1), "RESOURCE#262145");
  uint64_t id = 0;
  EXPECT_TRUE(res.lookup("FEAT", &id));
  EXPECT_EQ(id, 524288u);
  EXPECT_FALSE(res.lookup("NONE", &id));
}

TEST(EnumStore, ShippedFileNamesTheServiceEnumerations) {
  auto store = singleton_EnumStore(kRoot + "/config/common/enum.json", false, 0);
  // Called without arguments, the singleton hands back the loaded store, which is also what
  // enum_convert and fetch_EnumBase consult.
  EXPECT_EQ(store.get(), singleton_EnumStore().get());
  EXPECT_EQ(enum_convert("TASKFUNC", 5), "TASKFUNC_REID");
  EXPECT_TRUE(fetch_EnumBase("RESOURCE")->contains(262144));
  EXPECT_TRUE(fetch_EnumBase("RESOURCE")->contains(524288));
  for (uint64_t u = 1; u <= 6; ++u) EXPECT_TRUE(fetch_EnumBase("TARGETUPDATER")->contains(u)) << u;
  // Later loads keep the first store.
  TempDir dir("trk_store");
  // A valid file with a different type, so a store replaced by this load would show as another
  // pointer.
  auto other = singleton_EnumStore(dir.file("e.json", R"({"X": {}})"), false, 0);
  EXPECT_EQ(other.get(), store.get());
}

TEST(EnumStoreDeathTest, UnknownTypeIsFatal) {
  // Loads a real store first, so that the death below comes from the unknown name and not from an
  // empty store.
  singleton_EnumStore(kRoot + "/config/common/enum.json", false, 0);
  EXPECT_DEATH(fetch_EnumBase("NOPE"),
               "Check failed: _mapType2EnumBase\\.find\\(type\\) != _mapType2EnumBase\\.end\\(\\) NOPE");
  // Before any load the store is empty: every type is unknown.
}

// Needs a process in which nothing has loaded the singleton yet, because the first load stays in
// place.
TEST(EnumStoreDeathTest, EmptyBeforeLoad) {
  EXPECT_TRUE(singleton_EnumStore()->_mapType2EnumBase.empty());
  EXPECT_DEATH(enum_convert("TASKFUNC", 5), "Check failed: _mapType2EnumBase.* TASKFUNC");
}

TEST(EnumStoreDeathTest, MalformedAndEncryptedFilesAreFatal) {
  TempDir dir("trk_store");
  // Each text goes straight to from_text, and e.json is only the name shown in messages. Bytes
  // count from 0 and columns from 1: in the first row the brace after the stray comma is byte 15,
  // column 16.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"A": {"x": 1},})", "malformed JSON in e.json at byte 15 \\(line 1, column 16\\)"},
      {R"([1])", "e.json: an enumeration file holds one JSON object of types"},
      {R"({"A": [1]})", "e.json: enumeration A must be an object of name: id"},
      {R"({"A": {"x": -1}})", "e.json: A/x must be a non-negative integer, not -1"},
      {R"({"A": {"x": "1"}})", "e.json: A/x must be a non-negative integer, not \"1\""},
      {R"({"A": {"x": 1, "y": 1}})", "e.json: A gives the id 1 to both x and y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(EnumStore::from_text(c.text, "e.json"), c.message);
  }
  // The content is valid JSON, so the flag alone makes the first load below fatal.
  const std::string file = dir.file("enum.json", "{}");
  EXPECT_DEATH(singleton_EnumStore(file, true, 1),
               "enum.json: encrypted files are not supported by this runtime");
  EXPECT_DEATH(singleton_EnumStore("/nonexistent/enum.json", false, 1),
               "cannot read /nonexistent/enum.json");
}

TEST(ParamStore, SingleAndMultiValues) {
  auto store = ParamStore::from_text(
      R"({"a": 1.5, "n": -3, "list": [0.5, 2, 3.25], "one": [4], "none": []})", "p.json");
  EXPECT_EQ(store->fetch_single("a", 0.0), 1.5);
  EXPECT_EQ(store->fetch_single("n", 0.0), -3.0);
  // A list with exactly one value reads as a single value.
  EXPECT_EQ(store->fetch_single("one", 0.0), 4.0);
  EXPECT_EQ(store->fetch_single("missing", 0.0), 0.0);
  // A second default for the same missing name shows that the caller's value comes back, not a
  // fixed zero.
  EXPECT_EQ(store->fetch_single("missing", 9.0), 9.0);
  EXPECT_EQ(store->fetch_single("list", 7.0), 7.0);  // several values: the default
  EXPECT_EQ(store->fetch_single("none", 7.0), 7.0);
  EXPECT_EQ(store->fetch_multi("list"), (std::vector<double>{0.5, 2.0, 3.25}));
  // The reverse also holds: a plain number reads as a list of one.
  EXPECT_EQ(store->fetch_multi("a"), std::vector<double>{1.5});
  EXPECT_TRUE(store->fetch_multi("missing").empty());
}

TEST(ParamStore, SingletonLoadsOnceAndMissingFileGivesDefaults) {
  EXPECT_EQ(singleton_ParamStore()->fetch_single("Gimbal_Reached_Gap", 0.0), 0.0);  // not loaded
  auto store = singleton_ParamStore(kRoot + "/config/common/param_horizontal.json", false, 0);
  EXPECT_EQ(store.get(), singleton_ParamStore().get());
  // The default is 0.0 and the check is strict, so a name missing from the shipped file fails as
  // surely as a zero value.
  EXPECT_GT(singleton_ParamStore()->fetch_single("Gimbal_Reached_Gap", 0.0), 0.0);
  EXPECT_GT(singleton_ParamStore()->fetch_single("GimbalReset_Pan_Speed", 0.0), 0.0);
  EXPECT_GT(singleton_ParamStore()->fetch_single("GimbalReset_Pitch_Speed", 0.0), 0.0);
}

TEST(ParamStore, MissingFileGivesAnEmptyStore) {
  // Unlike the enumeration store, a parameter file that cannot be read is not fatal; lookups fall
  // back to their defaults.
  auto store = singleton_ParamStore("/nonexistent/params.json", false, 0);
  EXPECT_EQ(store->fetch_single("anything", 2.5), 2.5);
}

TEST(ParamStoreDeathTest, MalformedAndEncryptedFilesAreFatal) {
  TempDir dir("trk_store");
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"{\n\"a\": 1\n\"b\": 2}", "malformed JSON in p.json at byte 11 \\(line 3, column 3\\)"},
      {R"({"a": "1"})", "p.json: parameter a must be a number or a list of numbers, not \"1\""},
      {R"({"a": [1, true]})", "p.json: parameter a must be a number or a list of numbers, not \\[1,true\\]"},
      {R"(3)", "p.json: a parameter file holds one JSON object of name: value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(ParamStore::from_text(c.text, "p.json"), c.message);
  }
  const std::string bad = dir.file("bad.json", "{\"a\": }");
  // The pattern leaves the variable part of the directory name open, but expects the directory to
  // be directly under /tmp.
  EXPECT_DEATH(singleton_ParamStore(bad, false, 0), "malformed JSON in /tmp/trk_store[^/]*/bad.json at byte 6");
  // Refused as encrypted although the flag is false, so the flag is not the only thing that
  // decides.
  EXPECT_DEATH(singleton_ParamStore(dir.file("p.ep", ""), false, 0),
               "p.ep: encrypted files are not supported by this runtime");
}
