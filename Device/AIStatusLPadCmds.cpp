// The hub's launch-pad commands; the lines of the registration table that name them are in
// AIStatusTable.cpp.

#include "Device/AIStatusLPadCmds.h"

#include <glog/logging.h>

#include "Buffer.h"
#include "Device/AIVersion.h"
#include "platform/log/PacketLog.h"

std::string HubLPadCommands::refusalText() {
  return "Do not support LaunchPad in current version: " + toVersionString();
}

void HubLPadCommands::onGimbalCtrl(AIStatus& hub, const HubRequest& rq, HubReply&) {
  const uint8_t pan = rq.u8(0);
  const uint8_t pitch = rq.u8(1);
  PACKET_LOG(INFO) << "pan = " << int(pan) << ", pitch = " << int(pitch);
  // Values other than 0 and 1 leave their axis as it is; the settings are not touched.
  hub.updateBlock([pan, pitch](AIStatusStru& b) {
    if (pan <= 1) b.pan = pan;
    if (pitch <= 1) b.pitch = pitch;
  });
}

void HubLPadCommands::onAction(AIStatus& hub, const HubRequest& rq, HubReply& out) {
  // No program starts from a device in this version: always refused, and said so when the
  // request itself was a valid one.
  out.result = orvi::RESULT_REFUSED;
  const AIStatus::Options& o = hub.opts_;
  if (!o.launchpadCategoryValid || !o.launchpadCategoryValid(rq.u8(0))) return;
  if (!o.launchpadActionValid || !o.launchpadActionValid(rq.u8(1))) return;
  PACKET_LOG(ERROR) << refusalText();
}

void HubLPadCommands::onParamSet(AIStatus&, const HubRequest&, HubReply& out) {
  PACKET_LOG(ERROR) << refusalText();
  out.result = orvi::RESULT_REFUSED;
}

void HubLPadCommands::onStatusFetch(AIStatus& hub, const HubRequest&, HubReply& out) {
  // Even without a reply wanted: the first fetch of the process creates the executor.
  BufferRaw record;
  record.setCapacity(kLPadFetchBufferSize);
  int length = 0;
  if (hub.opts_.launchpadStatus) hub.opts_.launchpadStatus(reinterpret_cast<unsigned char*>(record.data()), &length);
  record.setSize(uint32_t(length));  // a record past the buffer throws: the frame answers 254
  out.putBytes(record.data(), record.size());
}
