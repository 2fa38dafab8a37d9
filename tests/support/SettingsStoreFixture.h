#pragma once
// A settings store over a private temporary folder, with a clock the test sets by hand, no
// sync timer, and a syncTick() that returns once its write has ended: the one fixture the settings-store, gimbal and hub tests derive from.
//
//   root/ai/config/usetting.json           the RAM copy (`ram`)
//   root/app/config/usetting.json          the persistent copy (`persistent`)

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Proto/UsetPB.h"
#include "tests/support/TempDir.h"

namespace trktest {

class SettingsStoreFixture : public ::testing::Test {
 public:
  void SetUp() override {
    tmp = std::make_unique<TempDir>("settings_test.");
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

  // A store on the folder, its clock reading storeClock.
  std::shared_ptr<UsetPB> openStore() {
    UsetPB::Options o;
    o.now = [this] { return storeClock; };
    o.startTimer = false;
    o.waitForSync = true;
    return std::make_shared<UsetPB>(io(), o);
  }

  std::unique_ptr<TempDir> tmp;  // from SetUp to TearDown
  std::string root, ramFolder, persistent, ram;
  double storeClock = 100.0;  // the store's clock
  std::shared_ptr<UsetPB> store;
};

}  // namespace trktest
