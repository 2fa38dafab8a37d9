// Arbitrary packets at every handler the hub, the camera client and the gimbal client
// register, through the handler centre and each owner's own frame, with every reply caught
// by the link's send hook (no bus). The commands come from the handler centre at run time,
// so a command added to any registration table is fuzzed without touching this file.
//
// Input: byte 0 command set, bytes 1-2 command id (little-endian): a registered key is used
// as it stands, any other picks a registered key by its value. Byte 3 is the packet type
// (bit 6 set with nothing after byte 4: no payload at all), byte 4 the sender, the rest is
// the payload.

#include <glog/logging.h>
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Device/AIStatus.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "Device/OrviProto.h"
#include "ParamCfg.h"
#include "Proto/UsetPB.h"
#include "platform/config/ParamStore.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "fuzz/support/QuietDevices.h"

namespace {

struct World {
  std::vector<std::pair<int, int>> keys;
};

World& world() {
  static World* w = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
    init_ParamCfg("jsonmem:{\"ShareDataCamera\":{\"fps\":30}}", false, 0);
    // Every packet a handler sends is checked for a sound header and size, then dropped.
    Transceiver::Instance()->setSendHook([](const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
      if (h.magic != kOrviMagic || (p && p->size() > kBusMaxFrame)) abort();
    });

    AIStatus::Options ho = startQuietDevices("trk_handlers_fuzz");
    ho.moveByViewOffset = [](float dx, float dy) {
      if (!std::isfinite(dx) || !std::isfinite(dy)) abort();  // a move the gimbal cannot make
    };
    AIStatus::Instance(ho);

    auto* made = new World;
    made->keys = HandlerCenter::Instance()->keys();
    if (made->keys.empty()) abort();
    return made;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (size < 5) return 0;
  const int set = data[0];
  const int id = data[1] | (data[2] << 8);
  std::pair<int, int> key(set, id);
  if (!HandlerCenter::Instance()->hasCB(set, id)) key = w.keys[(uint32_t(set) << 16 | uint32_t(id)) % w.keys.size()];

  OrviProtoHeader h;
  std::memset(&h, 0, sizeof(h));
  h.magic = kOrviMagic;
  h.packetType = data[3];
  h.source = data[4];
  h.destination = kOrviSelfDevice;
  h.commandSet = uint8_t(key.first);
  h.commandId = uint16_t(key.second);
  std::shared_ptr<Buffer> payload;
  if (size > 5 || !(data[3] & 0x40)) payload = orvi::makePayload(data + 5, size - 5);
  HandlerCenter::Instance()->dispatch(h, payload);
  HandlerCenter::Instance()->drain();

  // What the hub keeps from a command stays sound.
  AIStatus* hub = AIStatus::Instance();
  if (!std::isfinite(hub->pitchMax.load()) || !std::isfinite(hub->pitchMin.load()) ||
      !std::isfinite(hub->autoZoomScale.load()))
    abort();
  return 0;
}
