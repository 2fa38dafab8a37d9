// Typed configuration lookups over an in-memory database.
#include "ParamCfg.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <climits>
#include <memory>
#include <string>

namespace {

// Checks how one configuration value is picked, converted or replaced by a default, using JSON
// given as text. The Boost conversions are pinned first, since the typed lookups stand on them;
// tables of documents then go through the string, int and bool forms of select_single. Lookups
// that must end the process run as death tests, whose patterns are regular expressions, so literal
// messages pass through re_escape first.
std::string re_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The values under "k": none, "a" alone, "a" and "b", and so on.
ParamCfg cfg(const std::string& json) { return ParamCfg(produce_DatabaseJsonMem(json)); }

// Log text of the failed count check; the tests add the key, a colon, and the values joined with
// commas.
const char* const kCheck = "Check failed: ! (exactOneValue && value.size() != 1) ";

}  // namespace

// What the conversions rest on: Boost's own behaviour for bool and int.
TEST(LexicalCast, BoolAndIntAcceptOnlyPlainDecimal) {
  // Leading zeros and a plus sign are accepted as long as the number is 0 or 1; a minus passes
  // only before zero, so -0 is false and -1 throws.
  EXPECT_TRUE(boost::lexical_cast<bool>("001"));
  EXPECT_FALSE(boost::lexical_cast<bool>("+0"));
  EXPECT_FALSE(boost::lexical_cast<bool>("-0"));
  EXPECT_FALSE(boost::lexical_cast<bool>("000"));
  EXPECT_TRUE(boost::lexical_cast<bool>("+1"));
  for (const char* bad : {"-1", "2", "true", "false", "", " 1", "1 ", "0x1"}) {
    EXPECT_THROW(boost::lexical_cast<bool>(bad), boost::bad_lexical_cast) << bad;
  }
  EXPECT_EQ(boost::lexical_cast<int>("-12"), -12);
  EXPECT_EQ(boost::lexical_cast<int>("+7"), 7);
  // Both ends of the int range convert; one step beyond, 2147483648 or -2147483649, throws below
  // and does not wrap.
  EXPECT_EQ(boost::lexical_cast<int>("2147483647"), INT_MAX);
  EXPECT_EQ(boost::lexical_cast<int>("-2147483648"), INT_MIN);
  for (const char* bad : {" 12", "12 ", "12.0", "2147483648", "-2147483649", "0x10", "1e3", ""}) {
    EXPECT_THROW(boost::lexical_cast<int>(bad), boost::bad_lexical_cast) << bad;
  }
}

struct SingleCase {
  const char* json;   // the configuration
  bool exact;         // exactOneValue
  std::string str;    // expected string result with default "dflt"
  int num;            // expected int result with default -99
  bool flag;          // expected bool result with default true
};

// Missing key, several values and a single value, with and without demanding exactly one.
TEST(SelectSingle, DefaultsAndSingleValues) {
  // Rows that demand exactly one value all hold one, because any other count would end the
  // process. The bool default is true, so just the rows that expect false prove that this form
  // read a stored value; for "1" the int result does, 1 against -99.
  const SingleCase cases[] = {
      {R"({})", false, "dflt", -99, true},
      {R"({"k": []})", false, "dflt", -99, true},
      {R"({"k": null})", false, "dflt", -99, true},
      {R"({"k": {"inner": 1}})", false, "dflt", -99, true},
      {R"({"k": ["1", "0"]})", false, "dflt", -99, true},  // two values: default, not the first
      {R"({"k": "1"})", false, "1", 1, true},
      {R"({"k": "0"})", true, "0", 0, false},
      {R"({"k": ["0"]})", true, "0", 0, false},
      {R"({"k": 0})", true, "0", 0, false},
      {R"({"k": false})", true, "0", 0, false},
      {R"({"k": true})", true, "1", 1, true},
      {R"({"k": "001"})", true, "001", 1, true},
      {R"({"k": "+0"})", true, "+0", 0, false},
      {R"({"k": "-0"})", true, "-0", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const ParamCfg p = cfg(c.json);
    EXPECT_EQ(p.select_single("k", c.exact, "dflt"), c.str);
    EXPECT_EQ(p.select_single<int>("k", c.exact, -99), c.num);
    EXPECT_EQ(p.select_single<bool>("k", c.exact, true), c.flag);
  }
}

TEST(SelectSingle, StringsComeBackUnchanged) {
  const ParamCfg p = cfg(R"({"a": {"b": ""}, "s": " x y ", "i": -12, "big": 4000000000})");
  EXPECT_EQ(p.select_single("a/b", true, "dflt"), "");
  EXPECT_EQ(p.select_single("s", true, std::string()), " x y ");
  EXPECT_EQ(p.select_single<int>("i", true, 0), -12);
  EXPECT_EQ(p.select_single("big", true, ""), "4000000000");
}

TEST(SelectSingle, PrefixGoesInFrontOfEveryKey) {
  const ParamCfg p(produce_DatabaseJsonMem(R"({"pre": {"k": 5}, "k": 1})"), "pre/");
  // Looks up pre/k and finds 5; underlying() skips the prefix, so the same key gives the top-level
  // 1.
  EXPECT_EQ(p.select_single<int>("k", true, 0), 5);
  EXPECT_EQ(p.select_multi_local("k", false, {}), std::vector<std::string>{"5"});
  EXPECT_EQ(p.underlying()->select("k", false, {}), std::vector<std::string>{"1"});
}

struct FatalCase {
  const char* json;
  int type;  // 0 string, 1 int, 2 bool
  std::string message;
};

TEST(SelectSingleDeathTest, ExactlyOneValueDemanded) {
  const FatalCase cases[] = {
      {R"({})", 0, std::string(kCheck) + "k: \n"},
      {R"({"k": ["a", "b"]})", 0, std::string(kCheck) + "k: a, b\n"},
      {R"({"k": [1, 2, 3]})", 1, std::string(kCheck) + "k: 1, 2, 3\n"},
      {R"({"k": []})", 2, std::string(kCheck) + "k: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const ParamCfg p = cfg(c.json);
    const std::string re = re_escape(c.message);
    switch (c.type) {
      case 0: EXPECT_DEATH(p.select_single("k", true, ""), re); break;
      case 1: EXPECT_DEATH(p.select_single<int>("k", true, 0), re); break;
      default: EXPECT_DEATH(p.select_single<bool>("k", true, false), re); break;
    }
  }
}

TEST(SelectSingleDeathTest, RejectedConversionsAreFatalWithoutCheckPrefix) {
  // None of these lookups demands exactly one value, yet each is fatal: the default stands in for
  // an absent value, not for one that fails to convert.
  const struct {
    const char* value;
    bool asBool;
  } cases[] = {
      {"true", true}, {"false", true}, {"-1", true}, {"2", true},         {" 12", false},
      {"12.0", false}, {"2147483648", false}, {"-2147483649", false}, {"", false}, {"0x10", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The quotes matter: an unquoted true would reach the conversion as "1" and succeed.
    const ParamCfg p = cfg(std::string(R"({"some": {"key": ")") + c.value + "\"}}");
    // Message: key -> values: conversion error, and no "Check failed: ".
    const std::string re = "\\] " + re_escape(std::string("some/key -> ") + c.value + ": bad lexical cast");
    // The pattern starts at the bracket that closes the log prefix, so any text between it and the
    // key fails the match.
    if (c.asBool) {
      EXPECT_DEATH(p.select_single<bool>("some/key", false, false), re);
    } else {
      EXPECT_DEATH(p.select_single<int>("some/key", false, 0), re);
    }
  }
}
