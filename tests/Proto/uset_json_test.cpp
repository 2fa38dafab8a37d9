// The settings file's direct printer against protobuf's JSON printer: for the same document
// both make the same bytes (defaults, empty and partial documents, every character protobuf
// escapes, text that is not ASCII or not UTF-8, floats of every kind, a full preset table of
// random floats), the store's files carry those bytes, and a message with a kind the direct
// printer does not print is left to protobuf's.
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Proto.gen/DataShared.pb.h"
#include "Proto/UsetJson.h"
#include "UsetFixture.h"

namespace {

using namespace usettest;

std::string protobufText(const google::protobuf::Message& m) {
  std::string text;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &text, defaultJsonOptions()).ok());
  return text;
}

std::string directText(const google::protobuf::Message& m) {
  std::string text;
  EXPECT_TRUE(settingsJsonText(m, &text));
  return text;
}

// Empty when the texts are equal, else where they part (the whole texts are too long to show).
std::string difference(const std::string& got, const std::string& want) {
  if (got == want) return std::string();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at > 80 ? at - 80 : 0;
  return "differ at byte " + std::to_string(at) + ":\n--- got\n" + got.substr(from, 160) + "\n--- protobuf\n" +
         want.substr(from, 160);
}

float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

struct DocCase {
  const char* what;
  std::function<void(uset::USetting&)> make;
};

TEST(UsetJson, SameBytesAsProtobufsPrinter) {
  const float inf = std::numeric_limits<float>::infinity();
  std::string everyByte;
  for (int c = 1; c < 256; ++c) everyByte += static_cast<char>(c);
  const std::vector<DocCase> cases = {
      {"factory defaults", [](uset::USetting& s) { usetFactoryDefaults(&s); }},
      {"empty document: scalars and empty lists only", [](uset::USetting&) {}},
      {"sub-messages present with zero values", [](uset::USetting& s) {
         s.mutable_func_set();
         s.mutable_hpaction_set();
         s.mutable_pitch_checker();
         s.mutable_gpreset_init();
         s.add_gimbal_preset();
       }},
      {"integer extremes", [](uset::USetting& s) {
         s.set_version(std::numeric_limits<uint32_t>::max());
         s.mutable_func_set()->set_speedmode(std::numeric_limits<int32_t>::min());
         s.mutable_func_set()->set_autozoom_speed(std::numeric_limits<int32_t>::max());
         s.mutable_hpaction_set()->set_hp_iou(-1);
       }},
      {"floats: signed zero, not finite, extremes, subnormal, rounding", [inf](uset::USetting& s) {
         uset::AIFuncSetting* f = s.mutable_func_set();
         f->set_xoffset(-0.0f);
         f->set_yoffset(std::nanf(""));
         f->set_autozoom_scale(inf);
         f->set_hp_zratio(-inf);
         uset::PitchCheckSetting* p = s.mutable_pitch_checker();
         p->set_pitch_max(std::numeric_limits<float>::max());
         p->set_pitch_min(std::numeric_limits<float>::denorm_min());
         const float values[] = {0.1f, 1.0f / 3.0f, 16777217.0f, 1e-7f, 123456789.0f, -2.5e-38f, 0.15f, 1e38f};
         for (float v : values) {
           uset::GimbalPreset* g = s.add_gimbal_preset();
           g->set_pan(v);
           g->set_pitch(-v);
           g->set_roll(v * 3.0f);
           g->set_ratio(std::nextafter(v, inf));
         }
       }},
      {"text: every byte value, escapes and malformed UTF-8 included", [everyByte](uset::USetting& s) {
         s.mutable_func_set()->set_targettype(everyByte);
         s.add_gimbal_preset()->set_name("<a href=\"x\">\\ & '=' \x7f\t\n");
       }},
      {"text: UTF-8 that protobuf escapes and that it keeps", [](uset::USetting& s) {
         uset::AIFuncSetting* f = s.mutable_func_set();
         f->add_masternames("caf\xc3\xa9");                 // e acute: kept
         f->add_masternames("line\xe2\x80\xa8sep");         // U+2028: escaped
         f->add_masternames("soft\xc2\xadhyphen");          // U+00AD: escaped
         f->add_masternames("\xf0\x9f\x98\x80 smile");      // outside the basic plane
         f->add_blacklistnames("\xe2\x80");                  // cut short
         f->add_blacklistnames("plain");
         f->add_blacklistnames("a<b");  // nothing else to escape but the angle bracket
         f->add_blacklistnames("c>d");
       }},
  };
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.what);
    uset::USetting s;
    c.make(s);
    EXPECT_EQ(difference(directText(s), protobufText(s)), "");
  }
}

// Floats whose text is easy to get wrong, with the text the settings files have always
// carried for them: 6 significant digits when they read back as the same float, else 9; a
// subnormal always with 9.
TEST(UsetJson, TrickyFloatsKeepTheirText) {
  struct Row {
    float value;
    const char* text;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
      {-std::numeric_limits<float>::denorm_min(), "-1.40129846e-45"},
      {fromBits(0x00000002), "2.80259693e-45"},
      {1e-40f, "9.9999461e-41"},
      {fromBits(0x007FFFFF), "1.17549421e-38"},  // the largest subnormal
      {std::numeric_limits<float>::min(), "1.17549435e-38"},
      {std::nextafter(std::numeric_limits<float>::min(), inf), "1.17549449e-38"},
      {1e-7f, "1e-07"},
      {0.1f, "0.1"},
      {0.15f, "0.15"},
      {-2.5e-38f, "-2.5e-38"},
      {1.0f / 3.0f, "0.333333343"},
      {std::nextafter(1.0f, inf), "1.00000012"},
      {std::numeric_limits<float>::max(), "3.40282347e+38"},
      {-std::numeric_limits<float>::max(), "-3.40282347e+38"},
      {1e38f, "1e+38"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {2.5f, "2.5"},
      {100000.0f, "100000"},
      {1e6f, "1e+06"},
      {1e7f, "1e+07"},
      {16777216.0f, "16777216"},
      {16777217.0f, "16777216"},
      {123456789.0f, "123456792"},
      {inf, "\"Infinity\""},
      {-inf, "\"-Infinity\""},
      {std::nanf(""), "\"NaN\""},
  };
  const std::string key = "\"pan\": ";
  for (const Row& row : rows) {
    uset::USetting s;
    s.add_gimbal_preset()->set_pan(row.value);
    const std::string text = directText(s);
    const size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t from = at + key.size();
    uint32_t bits;
    std::memcpy(&bits, &row.value, sizeof bits);
    EXPECT_EQ(text.substr(from, text.find_first_of(",\n", from) - from), row.text) << "bits 0x" << std::hex << bits;
  }
}

// A full table (3,275 presets) whose every float is a random bit pattern, and random names.
TEST(UsetJson, FullTableOfRandomFloatsAsProtobuf) {
  std::mt19937 rnd(7);
  uset::USetting s;
  usetFactoryDefaults(&s);
  for (int i = 0; i < 3275; ++i) {
    uset::GimbalPreset* g = s.add_gimbal_preset();
    g->set_id(static_cast<int32_t>(rnd()));
    g->set_pan(fromBits(rnd()));
    g->set_pitch(fromBits(rnd()));
    g->set_roll(fromBits(rnd()));
    // Values near the device's: a few decimals that need 6 to 9 digits.
    g->set_ratio(1.0f + static_cast<float>(rnd() % 100000) / 7919.0f);
    std::string name(rnd() % 12, ' ');
    for (char& ch : name) ch = static_cast<char>(0x20 + rnd() % 0x5F);
    g->set_name(name);
  }
  EXPECT_EQ(difference(directText(s), protobufText(s)), "");
}

// The store's two files are the direct printer's bytes, which are protobuf's.
TEST_F(UsetFixture, FilesAreProtobufsText) {
  UsetPB& s = open();
  s.update([](uset::USetting& d) {
    for (int i = 0; i < 50; ++i) {
      uset::GimbalPreset* g = d.add_gimbal_preset();
      g->set_id(i);
      g->set_pan(0.1f * static_cast<float>(i));
      g->set_name(i % 2 ? "bmFtZQ==" : "<&>");
    }
  });
  const std::string expected = protobufText(s.get());
  EXPECT_EQ(difference(readText(ram), expected), "");
  clock += 2;
  s.syncTick();
  EXPECT_EQ(difference(readText(persistent), expected), "");
}

TEST(UsetJson, KindsItDoesNotPrintAreLeftToProtobuf) {
  datashared::Int64Vec longs;  // 64-bit integers print as quoted text
  longs.add_data(5);
  std::string text = "kept";
  EXPECT_FALSE(settingsJsonText(longs, &text));
  EXPECT_EQ(text, "kept");
}

}  // namespace
