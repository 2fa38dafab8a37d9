/*
 * The helpers read, write and parse settings files directly on disk, so a test can check what a
 * store left there without asking that store. The fixture can reopen its store on files that
 * already exist.
 */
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
#include "tests/support/SettingsStoreFixture.h"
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
  // The RAM folder does not exist, so only the given path can supply the record.
  UsetIO io("/nonexistent", "x", path);
  uset::USetting s;
  *ok = io.load(&s, kUsetPersistentCopy);
  return s;
}

class UsetFixture : public trktest::SettingsStoreFixture {
 public:
  UsetPB& open() {
    // The old store is destroyed before the new one opens, so the fixture never holds two.
    store.reset();
    store = openStore();
    return *store;
  }

  double& clock = storeClock;  // the store's clock
};

}  // namespace usettest
