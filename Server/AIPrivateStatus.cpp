/*
 * Keeps the push switch and turns face features into frames. A client's request reaches
 * onPushSwitch through the handler table and sets the atomic _pushOn; pushFaceFeat tests that
 * flag, writes the payload, adds a header with the next sequence number and passes the frame to
 * the server singleton.
 */
#include "Server/AIPrivateStatus.h"

#include <glog/logging.h>

#include <cstring>

#include "Http/AlgFRView.h"
#include "Server/AIPrivateHandler.h"
#include "Server/AIPrivateServer.h"
#include "platform/log/LogRate.h"

AIPrivateStatus* AIPrivateStatus::Instance() {
  static std::shared_ptr<AIPrivateStatus> instance = std::make_shared<AIPrivateStatus>();
  return instance.get();
}

AIPrivateStatus::AIPrivateStatus() {
  // The handler captures this, so the object must outlive its entry in the table; Instance keeps
  // it until the process ends.
  AiPrivateHandler::Instance()->setCB(
      AIPRIVATE_CMD_PUSH_SWITCH,
      [this](AiPrivateProtoHeader const& header, std::shared_ptr<Buffer> const& payload) {
        return onPushSwitch(header, payload);
      },
      false);
}

std::shared_ptr<Buffer> AIPrivateStatus::onPushSwitch(AiPrivateProtoHeader const& header,
                                                      std::shared_ptr<Buffer> const& payload) {
  if (header.type == AIPRIVATE_TYPE_RESPONSE) return nullptr;
  uint8_t status = 1;
  if (payload) {
    if (payload->size() == 1) {
      const bool on = payload->data()[0] != 0;
      // A line when the switch changes, not for every request: a client may ask again and
      // again (and one that flips it is bounded by the listener's kind).
      if (_pushOn.exchange(on) != on)
        LOG_PEER_CAUSED("lines of push switches", INFO) << "face feature push switched " << (on ? "on" : "off");
      status = 0;
    } else {
      status = 2;
    }
  }
  // The switch is already set by now: a message that is neither request nor response still changes
  // it but gets no reply.
  if (header.type != AIPRIVATE_TYPE_REQUEST) return nullptr;

  // Copying the request's header keeps its command and sequence, so the client can match the
  // reply.
  AiPrivateProtoHeader reply = header;
  reply.type = AIPRIVATE_TYPE_RESPONSE;
  auto body = std::make_shared<BufferRaw>();
  body->setCapacity(1);
  body->data()[0] = static_cast<char>(status);
  body->setSize(1);
  return reply.serializeToString(body);
}

void AIPrivateStatus::pushFaceFeat(std::shared_ptr<BlobGeneral<float>> const& feature) {
  if (!_pushOn.load() || !feature) return;
  const std::shared_ptr<BlobStorage<float>> storage = feature->underneath();
  const size_t rows = storage && storage->pData ? static_cast<size_t>(storage->rows) : 0;
  const size_t cols = storage && storage->pData ? static_cast<size_t>(storage->cols) : 0;
  const size_t count = rows * cols;
  // Four bytes of level and four per element: 128 elements give 516. Without storage or data the
  // count is 0 and the frame carries the level alone.
  const size_t payloadSize = 4 + 4 * count;
  if (payloadSize > AiPrivateProtoHeader::kMaxPayload) {
    LOG(ERROR) << "face feature of " << count << " elements does not fit one frame: not pushed";
    return;
  }

  auto payload = std::make_shared<BufferRaw>();
  payload->setCapacity(static_cast<uint32_t>(payloadSize));
  auto* out = reinterpret_cast<uint8_t*>(payload->data());
  const uint32_t level = static_cast<uint32_t>(getFRAlgModelLevel());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(level >> (8 * i));
  size_t at = 4;
  for (size_t r = 0; r < rows; ++r) {
    // Rows are stepped by rowStride, counted in floats, since it can differ from cols; the payload
    // itself has no gaps.
    const float* row = storage->pData + r * static_cast<size_t>(storage->rowStride);
    for (size_t c = 0; c < cols; ++c, at += 4) {
      uint32_t bits;
      std::memcpy(&bits, row + c, 4);
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
  }
  payload->setSize(static_cast<uint32_t>(payloadSize));

  AiPrivateProtoHeader header;
  header.type = AIPRIVATE_TYPE_PUSH;
  header.command = AIPRIVATE_CMD_FACE_FEATURE;
  // fetch_add returns the old value, hence the + 1; the cast wraps 256 to 0.
  header.sequence = static_cast<uint8_t>(_sequence.fetch_add(1) + 1);
  auto frame = header.serializeToString(payload);
  if (frame) singleton_AIPrivateServer()->push(frame);
}
