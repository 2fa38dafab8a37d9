#pragma once
// A settings store over a private temporary folder, with a clock the test moves by hand.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Proto/UsetPB.h"
#include "tests/support/TempDir.h"

namespace usettest {

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline uset::USetting defaults() {
  uset::USetting s;
  usetFactoryDefaults(&s);
  return s;
}

inline uset::USetting parseFile(const std::string& path, bool* ok) {
  UsetIO io("/nonexistent", "x", path);
  uset::USetting s;
  *ok = io.load(&s, false);
  return s;
}

class UsetFixture : public ::testing::Test {
 public:
  void SetUp() override {
    tmp = std::make_unique<TempDir>("uset_test.");
    ASSERT_FALSE(tmp->path().empty());
    root = tmp->path();
    ramFolder = root + "/ai";
    persistent = root + "/app/config/usetting.json";
    ram = ramFolder + "/config/usetting.json";
  }
  void TearDown() override {
    store.reset();
    tmp.reset();
  }

  UsetIO io() const { return UsetIO(ramFolder, "config/usetting.json", persistent); }

  UsetPB& open() {
    store.reset();
    UsetPB::Options options;
    options.now = [this] { return clock; };
    options.startTimer = false;
    store = std::make_unique<UsetPB>(io(), options);
    return *store;
  }

  std::unique_ptr<TempDir> tmp;  // from SetUp to TearDown
  std::string root, ramFolder, persistent, ram;
  double clock = 100.0;
  std::unique_ptr<UsetPB> store;
};

}  // namespace usettest
