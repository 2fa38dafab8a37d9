// Stopping the device bus while other threads keep sending: the last reference to the bus
// may then be dropped by a send running on the bus's own thread, which must not tear down
// the event loop it runs on.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <thread>

#include "Buffer.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"

namespace {

OrviProtoHeader headerTo(uint8_t dst) {
  OrviProtoHeader h{};
  h.magic = kOrviMagic;
  h.packetType = 0x10;
  h.source = kOrviSelfDevice;
  h.destination = dst;
  h.commandSet = 3;
  h.commandId = 0x41;
  return h;
}

TEST(DeviceBusStop, StopRacingSendsFreesTheBusCleanly) {
  namespace fs = boost::filesystem;
  const fs::path dir = fs::temp_directory_path() / fs::unique_path("busstop-%%%%%%%%");
  fs::create_directories(dir);
  std::atomic<int> handled{0};
  HandlerCenter::Instance()->setCB(3, 0x41, [&](const OrviProtoHeader&, const std::shared_ptr<Buffer>&) {
    handled.fetch_add(1);
  }, false);

  auto* link = Transceiver::Instance();
  for (int round = 0; round < 40; ++round) {
    link->setSocketPath((dir / ("bus" + std::to_string(round) + ".sock")).string());
    ASSERT_TRUE(link->start());
    std::atomic<bool> go{true};
    std::thread sender([&] {
      // Packets for this service loop back through the bus thread; others find no peer.
      for (int i = 0; go.load(); ++i) {
        auto h = headerTo(i % 2 ? kOrviSelfDevice : 5);
        link->sendOrviPacket(h, std::make_shared<BufferRaw>(), 500, 1);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    link->stop();
    go = false;
    sender.join();
  }
  HandlerCenter::Instance()->drain();
  HandlerCenter::Instance()->removeCB(3, 0x41);
  EXPECT_GT(handled.load(), 0);
  boost::system::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
