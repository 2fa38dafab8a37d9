// Configuration database back-ends and the process-wide configuration.
#include "platform/config/Database.h"
#include "platform/config/JsonText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ParamCfg.h"
#include "platform/util/filebuffer.h"
#include "tests/support/TempDir.h"

namespace {

using Values = std::vector<std::string>;

// Covers reading JSON into text values by slash-separated path, the fatal messages for input that
// cannot be read, and the single process-wide configuration built on top. One document goes
// through both the in-memory and the file back-end to hold them to the same answers. Back-end
// registrations and the opened configuration last for the whole process, so the tests that expect
// either to be absent, or that open their own, need a process where no earlier test has set it.
const char kDoc[] = R"({
  "EnumFile": {"relativePath": "config/common/enum.json", "encrypt": false, "secret_id": 7},
  "deep": {"er": {"est": "x"}},
  "list": ["a", 1, true, null, 2.5, [1, 2]],
  "empty": [],
  "neg": -3,
  "big": 18446744073709551615,
  "real": 0.15
})";

}  // namespace

TEST(Database, BothBackEndsGiveValuesAsText) {
  TempDir dir("trk_cfg");
  const std::shared_ptr<DatabaseBase> backs[] = {produce_DatabaseJsonMem(kDoc),
                                                 produce_DatabaseJson(dir.file("c.json", kDoc))};
  for (const auto& db : backs) {
    SCOPED_TRACE(db->describe());
    EXPECT_EQ(db->select("EnumFile/relativePath", false, {}), Values{"config/common/enum.json"});
    EXPECT_EQ(db->select("EnumFile/encrypt", false, {}), Values{"0"});
    EXPECT_EQ(db->select("EnumFile/secret_id", false, {}), Values{"7"});
    EXPECT_EQ(db->select("deep/er/est", false, {}), Values{"x"});
    EXPECT_EQ(db->select("/deep//er/est", false, {}), Values{"x"});  // empty steps are ignored
    // Elements become text one by one: true turns into 1, null is dropped, and the nested array
    // stays a single value of compact JSON, so six elements give five values.
    EXPECT_EQ(db->select("list", false, {}), (Values{"a", "1", "1", "2.5", "[1,2]"}));
    // A list that is present but empty yields no values and leaves the default unused, unlike the
    // object at deep/er below.
    EXPECT_EQ(db->select("empty", false, {"d"}), Values{});
    EXPECT_EQ(db->select("neg", false, {}), Values{"-3"});
    // Largest unsigned 64-bit value: going through a signed integer or a double would change its
    // digits.
    EXPECT_EQ(db->select("big", false, {}), Values{"18446744073709551615"});
    EXPECT_EQ(db->select("real", false, {}), Values{"0.15"});
    // Missing paths, paths through a scalar and paths that name an object give the defaults.
    EXPECT_EQ(db->select("missing", false, {"d1", "d2"}), (Values{"d1", "d2"}));
    EXPECT_EQ(db->select("deep/er/est/more", false, {}), Values{});
    EXPECT_EQ(db->select("deep/er", false, {"d"}), Values{"d"});
  }
}

TEST(Database, ProducersAreRegisteredByName) {
  EXPECT_FALSE(find_DatabaseProducer("json"));
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  register_DatabaseProducer("json", produce_DatabaseJson);
  ASSERT_TRUE(find_DatabaseProducer("jsonmem"));
  EXPECT_EQ(find_DatabaseProducer("jsonmem")(R"({"a": 1})")->select("a", true, {}), Values{"1"});
}

TEST(DatabaseDeathTest, MalformedTextNamesSourceAndPosition) {
  TempDir dir("trk_cfg");
  const std::string bad = dir.file("bad.json", "{\n  \"a\": 1,\n  \"b\" 2\n}\n");
  // Death tests re-run the test in a child process, which makes its own folder: the
  // expected messages match any folder.
  EXPECT_DEATH(produce_DatabaseJson(bad), "malformed JSON in /tmp/trk_cfg[^/]*/bad.json at byte 18 \\(line 3, column 7\\)");
  // The text is five bytes long, so byte 5 is its end: the missing bracket is reported where the
  // input ran out.
  EXPECT_DEATH(produce_DatabaseJsonMem("[1, 2"), "malformed JSON in <memory> at byte 5");
  EXPECT_DEATH(produce_DatabaseJson(dir.path() + "/none.json"), "cannot read /tmp/trk_cfg[^/]*/none.json");
}

// Printing a value (a nested array comes back as JSON text) and freeing the tree recurse: a
// file of brackets deeper than the bound is refused before it can run the stack out, and
// brackets inside strings do not count.
TEST(DatabaseDeathTest, NestingDeeperThanTheBoundIsMalformed) {
  const auto nested = [](size_t depth) {
    return "{\"a\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  auto db = produce_DatabaseJsonMem(nested(kJsonMaxDepth));
  const auto values = db->select("a", true, {});
  ASSERT_EQ(values.size(), 1u);
  // At 512 levels there are 511 bracket pairs inside the object. The outermost is the list being
  // selected, leaving one element of 510 pairs, printed as 1020 characters.
  EXPECT_EQ(values[0].size(), 2 * (kJsonMaxDepth - 2));
  // The escaped quote does not end the string, so the brace after it is still text and adds no
  // level.
  EXPECT_NO_FATAL_FAILURE(produce_DatabaseJsonMem("{\"a\": \"" + std::string(100000, '[') + "\\\"{\"}"));
  // Six bytes precede the first bracket, so the 512th, which opens level 513, is at byte 517,
  // column 518.
  EXPECT_DEATH(produce_DatabaseJsonMem(nested(kJsonMaxDepth + 1)),
               "malformed JSON in <memory> at byte 517 \\(line 1, column 518\\): nested deeper than 512");
  EXPECT_DEATH(produce_DatabaseJsonMem(std::string(200000, '[')), "nested deeper than 512");
}

TEST(DatabaseDeathTest, RequiredKeyMissingIsFatal) {
  auto db = produce_DatabaseJsonMem(R"({"a": {}})");
  // The object at a exists but has no b; the required flag makes that fatal where select would
  // otherwise return its defaults.
  EXPECT_DEATH(db->select("a/b", true, {}), "configuration <memory> has no value at a/b");
}

TEST(ParamCfgDeathTest, EncryptedFilesAreRefused) {
  TempDir dir("trk_cfg");
  const std::string ep = dir.file("default.ep", "opaque");
  const std::string json = dir.file("default.json", "{}");
  register_DatabaseProducer("json", produce_DatabaseJson);
  const std::string tail = ": encrypted files are not supported by this runtime";
  const std::string dirRe = "cannot open /tmp/trk_cfg[^/]*/";
  EXPECT_DEATH(init_ParamCfg(ep, true, 3), dirRe + "default.ep" + tail);
  // Either sign is enough: the .ep extension without the flag here, the flag on a .json file in
  // the next line.
  EXPECT_DEATH(init_ParamCfg(ep, false, 3), dirRe + "default.ep" + tail);
  EXPECT_DEATH(init_ParamCfg(json, true, 3), dirRe + "default.json" + tail);
  EXPECT_DEATH(produce_DatabaseJson(ep), dirRe + "default.ep" + tail);
}

TEST(ParamCfgDeathTest, UseBeforeInitAndUnknownBackEnd) {
  EXPECT_DEATH(singleton_ParamCfg(), "configuration used before init_ParamCfg opened it");
  EXPECT_DEATH(init_ParamCfg("/x/default.yaml", false, 0), "no configuration back-end registered for \"yaml\"");
}

TEST(ParamCfg, InitOpensOnceByExtensionOrNamedBackEnd) {
  TempDir dir("trk_cfg");
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  register_DatabaseProducer("json", produce_DatabaseJson);
  init_ParamCfg(dir.file("default.json", R"({"ShareDataCamera": {"fps": 30}})"), false, 0);
  init_ParamCfg("jsonmem:{\"ShareDataCamera\": {\"fps\": 15}}", false, 0);  // ignored: already open
  auto cfg = singleton_ParamCfg();
  EXPECT_EQ(cfg.get(), singleton_ParamCfg().get());
  // Getting 30 from the file, not 15 from the second call, shows that the first open won.
  EXPECT_EQ(cfg->select_single<int>("ShareDataCamera/fps", true, 0), 30);
}

TEST(ParamCfg, NamedBackEndTakesTheRestOfThePath) {
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  // The text before the first colon names the back-end; later colons belong to the JSON handed to
  // it.
  init_ParamCfg("jsonmem:{\"a\": {\"b\": [\"x\", \"y\"]}}", false, 0);
  EXPECT_EQ(singleton_ParamCfg()->select_multi("a/b", false, {}), (Values{"x", "y"}));
}

// The shipped configuration holds every key the service reads, in the form the lookups take.
TEST(ParamCfg, ShippedDefaultConfiguration) {
  register_DatabaseProducer("json", produce_DatabaseJson);
  const std::string root = TRK_SOURCE_DIR;
  init_ParamCfg(root + "/config/common/default.json", false, 0);
  auto cfg = singleton_ParamCfg();
  // Demanding exactly one value makes an absent or multi-valued key end the test process, so the
  // default is never what gets compared.
  for (const char* key : {"EnumFile/relativePath", "paramStoreHorizontal/relativePath",
                          "userSettingPB/relativePath", "userDatabase/jsonDirPrefix",
                          "userDatabase/jpegDirPrefix", "DeviceBus/socketPath"}) {
    EXPECT_FALSE(cfg->select_single(key, true, "").empty()) << key;
  }
  for (const char* key : {"EnumFile/encrypt", "paramStoreHorizontal/encrypt", "LogOptions/showCommLatency",
                          "LogOptions/showCommDetail", "LogOptions/showGimbalControl"}) {
    EXPECT_FALSE(cfg->select_single<bool>(key, true, true)) << key;
  }
  EXPECT_EQ(cfg->select_single<int>("EnumFile/secret_id", true, -1), 0);
  EXPECT_EQ(cfg->select_single<int>("paramStoreHorizontal/secret_id", true, -1), 0);
  EXPECT_EQ(cfg->select_single<int>("ShareDataCamera/fps", true, 0), 30);
  const int port = cfg->select_single<int>("AIPrivateServer/port", true, 0);
  // Ports below 1024 need special privileges on Linux by default, and 65535 is the highest there
  // is.
  EXPECT_GE(port, 1024);
  EXPECT_LT(port, 65536);
  EXPECT_TRUE(helper::path_exists(root + "/" + cfg->select_single("EnumFile/relativePath", true, "")));
  EXPECT_TRUE(helper::path_exists(root + "/" + cfg->select_single("paramStoreHorizontal/relativePath", true, "")));
}
