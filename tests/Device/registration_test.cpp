// The command keys of the service's three handler owners (hub, camera client, gimbal client)
// form one key space: no two registrations may share a set and id, or the later one would
// silently take the other's packets. Each owner removes exactly its own keys when it goes.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "platform/link/HandlerCenter.h"
#include "tests/Device/HubFixture.h"

namespace {

using Key = std::pair<int, int>;

class Registrations : public hubtest::HubFixture {};

TEST_F(Registrations, NoTwoOwnersShareASetAndId) {
  build();
  Camera::Options co;
  co.startThread = false;
  auto camera = std::make_unique<Camera>(co);
  Gimbal::Options go;
  go.settings = store;
  go.startThreads = false;
  auto gimbal = std::make_unique<Gimbal>(go);

  const std::map<std::string, std::vector<Key>> owners = {
      {"hub", hub->handlerKeys()}, {"camera", camera->handlerKeys()}, {"gimbal", gimbal->handlerKeys()}};
  EXPECT_EQ(owners.at("hub").size(), hubCommandTable().size());
  EXPECT_EQ(owners.at("camera").size(), 23u);
  EXPECT_EQ(owners.at("gimbal").size(), 18u);

  std::map<Key, std::string> seen;
  for (const auto& owner : owners) {
    for (const Key& k : owner.second) {
      const auto done = seen.emplace(k, owner.first);
      EXPECT_TRUE(done.second) << "set " << k.first << ", id 0x" << std::hex << k.second << " registered by "
                               << done.first->second << " and by " << owner.first;
      EXPECT_TRUE(HandlerCenter::Instance()->hasCB(k.first, k.second));
    }
  }

  // The handler centre lists exactly these keys, in order (the handler fuzz target draws its
  // commands from this list).
  std::vector<Key> all;
  for (const auto& kv : seen) all.push_back(kv.first);
  EXPECT_EQ(HandlerCenter::Instance()->keys(), all);

  // Each owner takes its own keys away, and only those.
  camera.reset();
  for (const Key& k : owners.at("camera")) EXPECT_FALSE(HandlerCenter::Instance()->hasCB(k.first, k.second));
  for (const Key& k : owners.at("gimbal")) EXPECT_TRUE(HandlerCenter::Instance()->hasCB(k.first, k.second));
  gimbal.reset();
  hub.reset();
  for (const auto& kv : seen) EXPECT_FALSE(HandlerCenter::Instance()->hasCB(kv.first.first, kv.first.second));
  EXPECT_TRUE(HandlerCenter::Instance()->keys().empty());
}

}  // namespace
