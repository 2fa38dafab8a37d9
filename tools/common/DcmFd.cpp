/*
 * Turns a received NV12 frame into a timed model call and a reply, for two handlers that share the
 * header parsing, the size check and one image object. One handler chains two calls, passing the
 * first result into the second, and carries a region from frame to frame; the other makes a single
 * call and sends its result behind a header. A rejected frame or a failed call ends the handler
 * without a reply. The shared image and the region are function-local statics that take no lock
 * here, so the handlers rely on their caller to run them one at a time.
 */
#include "tools/common/DcmFd.h"

#include <glog/logging.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "WireCodec.h"
#include "platform/log/LogRate.h"
#include "platform/util/geometry.h"
#include "tools/common/FrameHeader.h"
#include "tools/common/ModelHandlers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returned by reference, so an image stored through it outlives the call and serves the next frame
// of either handler.
std::shared_ptr<ImageBase>& dcm_image() {
  static std::shared_ptr<ImageBase> pImageSrcResized;
  return pImageSrcResized;
}

// Steps shared by both: the checks against the dcm size, the frame into the image.
ImageBase* dcm_frame(const BufferRaw& frame, const FrameHeader& h, int& ih, int& iw) {
  // Zeroed first, so both sizes are defined even if the query leaves them unwritten. The height
  // comes before the width in this call and the next.
  ih = iw = 0;
  orvi_vismat_dcm_input_image_dim_required(&ih, &iw);
  return nv12_frame_into_image(frame, h, ih, iw, dcm_image());
}

// Both handlers take t0 just before the model call, so the time excludes loading the image. They
// log before testing the return code, so failed calls are timed too.
void log_elapsed(const FrameHeader& h, Clock::time_point t0) {
  LOG_PEER_CAUSED("lines of frame timings", WARNING) << "Frame " << h.index << ": elapsed "
               << std::chrono::duration<double, std::milli>(Clock::now() - t0).count() << " ms.";
}

}  // namespace

VismatDcmControlArgs dcm_control_args() {
  struct Word {
    bool integer;
    float value;
  };
  // The position in the table is the word index, so entries must not be reordered. The flag picks
  // the encoding: entry 25 {true, 15} becomes the word 15, while entry 0 {false, 4.0f} becomes
  // 0x40800000.
  static const Word table[27] = {
      {false, 4.0f},  {false, 1.2f},  {true, 1},      {false, 1.2f},  {false, 0.32f}, {false, 0.f},
      {false, 2.5f},  {false, 0.05f}, {false, 0.01f}, {false, 0.05f}, {false, 0.01f}, {false, 0.05f},
      {false, 0.03f}, {false, 0.05f}, {false, 0.03f}, {false, 0.1f},  {true, 1},      {false, 0.f},
      {false, 0.25f}, {false, 0.09f}, {false, 0.09f}, {false, 0.01f}, {false, 3.0f},  {false, 0.02f},
      {false, 0.f},   {true, 15},     {false, 3.0f}};
  VismatDcmControlArgs args{};
  for (int i = 0; i < 27; ++i) {
    if (table[i].integer) {
      args.words[i] = uint32_t(int32_t(table[i].value));
    } else {
      // Copies the float's bit pattern; a plain conversion would turn 1.2f into the integer 1.
      std::memcpy(&args.words[i], &table[i].value, 4);
    }
  }
  return args;
}

void dcm_set_control_args() {
  const VismatDcmControlArgs args = dcm_control_args();
  orvi_vismat_dcm_set_control_args(&args);
}

void DcmHandler::operator()(const BufferRaw& frame, SocketHelper& out) {
  // The region of interest (l, t, r, b), carried from frame to frame across connections
  // (under the handler mutex).
  static BoundBox<float> currRoi(0.f, 0.f, 1.f, 1.f);
  const FrameHeader h = FrameHeader::read(frame.data());
  int ih, iw;
  ImageBase* img = dcm_frame(frame, h, ih, iw);
  if (!img) return;
  const VismatImageInput in = vismat_input_of(*img);
  VismatDcmResult result{};
  const auto t0 = Clock::now();
  const int rc = orvi_vismat_dcm_s_update(in, &result);
  log_elapsed(h, t0);
  if (rc != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "orvi_vismat_dcm_s_update failed (" << rc << "), no reply";
    return;
  }
  VismatDcmControl control{};
  const float roi[4] = {currRoi.xmin, currRoi.ymin, currRoi.xmax, currRoi.ymax};
  std::memcpy(&control.words[0], roi, sizeof(roi));
  if (orvi_vismat_dcm_s_control(&result, &control) != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "orvi_vismat_dcm_s_control failed, no reply";
    return;
  }
  // Reached only when both calls succeeded, so a failed frame leaves the previous region in place
  // for the next one.
  float next[4];
  std::memcpy(next, &control.words[4], sizeof(next));
  currRoi = BoundBox<float>(next[0], next[1], next[2], next[3]);
  auto reply = std::make_shared<BufferRaw>();
  reply->setCapacity(uint32_t(kDcmReplyBytes));
  std::memcpy(reply->data(), &result, sizeof(result));
  // The whole control record is sent, so the reply carries the new region in words 4..7 as well.
  std::memcpy(reply->data() + sizeof(result), &control, sizeof(control));
  reply->setSize(uint32_t(kDcmReplyBytes));
  out.send(reply);
}

void FdHandler::operator()(const BufferRaw& frame, SocketHelper& out) {
  const FrameHeader h = FrameHeader::read(frame.data());
  int ih, iw;
  ImageBase* img = dcm_frame(frame, h, ih, iw);
  if (!img) return;
  VismatFfdResult result{};
  const auto t0 = Clock::now();
  const int rc = orvi_vismat_dcm_invoke(vismat_input_of(*img), &result);
  log_elapsed(h, t0);
  if (rc != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "orvi_vismat_dcm_invoke failed (" << rc << "), no reply";
    return;
  }
  auto reply = frame_reply(h, uint32_t(iw), uint32_t(ih), uint32_t(iw), sizeof(result));
  // The payload starts after the header that frame_reply put at the front of the buffer.
  std::memcpy(reply->data() + kFrameHeaderBytes, &result, sizeof(result));
  out.send(reply);
}
