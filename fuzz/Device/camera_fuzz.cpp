// Arbitrary packets at the camera client's handlers, and arbitrary bytes at the status parser.
// Input: byte 0 picks the command (and the parse offset), byte 1 is the packet type (bit 7
// set with nothing after it: no payload at all), the rest is the payload.

#include <glog/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Device/Camera.h"
#include "ParamCfg.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"

namespace {

// Every handler but the factory reset, which acts on the settings store outside the process.
const uint16_t kIds[] = {0x1E0, 0xB1, 0xB2, 0xB3, 0xC6, 0xD1, 0xCE, 0xC3, 0xC4, 0xC5, 0xC0,
                         0xC7,  0xC8, 0xC9, 0xCB, 0xCC, 0xCD, 0xC1, 0xC2, 0xD0, 0xD2, 0x7A};

Camera* camera() {
  static Camera* cam = [] {
    FLAGS_minloglevel = google::GLOG_FATAL;
    register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
    init_ParamCfg("jsonmem:{\"ShareDataCamera\":{\"fps\":30}}", false, 0);
    Transceiver::Instance()->setSendHook([](const OrviProtoHeader&, const std::shared_ptr<Buffer>&) {});
    Camera::Options o;
    o.startThread = false;
    o.nowMs = [] { return 0.0; };
    return new Camera(o);
  }();
  return cam;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Camera* cam = camera();
  if (size < 2) return 0;
  const uint16_t id = kIds[data[0] % (sizeof(kIds) / sizeof(kIds[0]))];
  OrviProtoHeader h;
  std::memset(&h, 0, sizeof(h));
  h.magic = kOrviMagic;
  h.packetType = data[1];
  h.source = 1;
  h.destination = 3;
  h.commandSet = id == 0x1E0 ? 1 : 3;
  h.commandId = id;
  std::shared_ptr<Buffer> payload;
  if (size > 2 || !(data[1] & 0x80)) payload = orvi::makePayload(data + 2, size - 2);
  HandlerCenter::Instance()->dispatch(h, payload);
  HandlerCenter::Instance()->drain();

  CameraStatus status;
  CameraUtil::ParseFromString(payload, int(data[0] % 48) - 8, &status);
  cam->threadPass();
  return 0;
}
