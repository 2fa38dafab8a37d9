#include "tools/common/GfScaledBlend.h"

#include <glog/logging.h>

#include <cstring>
#include <memory>

#include "platform/log/LogRate.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/vismat/vismat.h"
#include "tools/common/Background.h"
#include "tools/common/Blend.h"
#include "tools/common/Divp.h"
#include "tools/common/FrameChecks.h"
#include "tools/common/FrameHeader.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

const char* const kBlendBackgroundPath = "/app/sd/nfsroot/trksvc.masklib.SSC336Q/samples/1_bg.jpg";

namespace {

// The server's statics, made for the size of the frame at hand; the size is fixed once a
// frame of it has been answered.
struct Statics {
  bool made = false;
  bool answered = false;
  std::shared_ptr<ImageBase> pImageSrc, pImageSrcResized;
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num_mod = 0;
  std::shared_ptr<MmzMemory> pGFOutput;
  int ksW = 0, ksH = 0, koW = 0, koH = 0, kW = 0, kH = 0;
  std::shared_ptr<MmzMemory> pMB_BGRA_A0A1B1255_small, pMB_NV12_B0_Rsvd_small, pMB_BGRA_A0A1B1255, pMB_NV12_B0_Rsvd;
  std::shared_ptr<BufferRaw> pBG, pOutput_asm, pOutput_cpu;

  // Frees everything (the statics of a size that was never answered).
  void release() {
    *this = Statics();
    pmod[0] = &mod[0];
    pmod[1] = &mod[1];
  }
};

Statics& statics() {
  static Statics s;
  return s;
}

// Bytes of a reply to a kW x kH frame.
size_t reply_bytes(int kW, int kH) { return kFrameHeaderBytes + 2 * (size_t(kW) * size_t(kH) * 3 / 2); }

// No reply size is known before a frame fixes it: a new connection's queue starts at
// frame_send_queue_bytes' floor of 4 MiB.
constexpr size_t kReplySizeNotYetKnown = 0;

// Media memory of the background's picture while it is read: the image it is read into and,
// when the picture has another size (an NV12 image drops an odd last row or column), the
// fresh block the load takes for it before the first is given back. A picture whose size
// cannot be read (0 x 0) counts the image alone: its load fails, and the frame is refused.
// In 64 bits: a picture of 65535 x 65535 does not fit 32.
uint64_t picture_bytes(int pictureW, int pictureH) {
  const uint64_t image = uint64_t(kBackgroundImageWidth) * kBackgroundImageHeight * 3 / 2;
  const int w = pictureW & ~1, h = pictureH & ~1;
  if (w <= 0 || h <= 0 || (w == kBackgroundImageWidth && h == kBackgroundImageHeight)) return image;
  return image + (uint64_t(16) << 10) + uint64_t(image_stride_for(w)) * uint64_t(h) * 3 / 2;
}

// Media memory a frame of kW x kH takes while it is served: the frame, the network's input
// and output, the small and the enlarged coefficients and B0, and the background's picture
// (picture_bytes) and its scaled copy; each block with room for the pool's rounding.
uint64_t media_bytes(int kW, int kH, int iw, int ih, int pictureW, int pictureH) {
  const uint64_t P = uint64_t(kW) * uint64_t(kH), p = uint64_t(iw) * uint64_t(ih), ks = 4 * p;
  const uint64_t rows = uint64_t(kImageStrideAlign) * (uint64_t(kH) + uint64_t(ih));  // row padding of the images
  const uint64_t blocks[] = {P * 3 / 2, p * 3 / 2, 32 * p, 4 * ks, ks * 3 / 2, 4 * P, P * 3 / 2,
                             picture_bytes(pictureW, pictureH), P * 3 / 2, rows};
  uint64_t total = 0;
  for (uint64_t b : blocks) total += b + (uint64_t(16) << 10);
  return total;
}

// Makes the statics for frames of width x height; false (logged) when a piece cannot be made.
bool make(Statics& s, int width, int height) {
  int ih = 0, iw = 0;
  if (orvi_vismat_mask_gf_input_image_dim_required(&ih, &iw) != 0 || ih <= 0 || iw <= 0) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "frame size " << width << " x " << height << " refused: the network gives no input size";
    return false;
  }
  int pictureW = 0, pictureH = 0;
  jpeg_picture_size(board_path(kBlendBackgroundPath), &pictureW, &pictureH);
  const uint64_t need = media_bytes(width, height, iw, ih, pictureW, pictureH);
  const MmzPoolStats pool = mmz_pool_stats();
  if (pool.capacity < pool.used || pool.capacity - pool.used < need) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "frame size " << width << " x " << height << " refused: its buffers (" << need
        << " bytes) do not fit the media pool (" << (pool.capacity > pool.used ? pool.capacity - pool.used : 0)
        << " bytes free)";
    return false;
  }
  s.koH = ih;
  s.koW = iw;
  s.ksH = 2 * ih;
  s.ksW = 2 * iw;
  s.kH = height;
  s.kW = width;
  s.pImageSrc = produce_mmz_ImageYuv420sp(s.kW, s.kH, nullptr);
  s.pImageSrcResized = produce_mmz_ImageYuv420sp(iw, ih, nullptr);
  if (!s.pImageSrc || !s.pImageSrcResized) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "frame size " << width << " x " << height << " refused: its images cannot be made";
    return false;
  }
  s.pMB_BGRA_A0A1B1255_small = std::make_shared<MmzMemory>(size_t(4) * s.ksW * s.ksH);
  s.pMB_NV12_B0_Rsvd_small = std::make_shared<MmzMemory>(size_t(s.ksW) * s.ksH * 3 / 2);
  s.pMB_BGRA_A0A1B1255 = std::make_shared<MmzMemory>(size_t(4) * s.kW * s.kH);
  s.pMB_NV12_B0_Rsvd = std::make_shared<MmzMemory>(size_t(s.kW) * s.kH * 3 / 2);
  const uint32_t out = uint32_t(size_t(s.kW) * s.kH * 3 / 2);
  s.pOutput_asm = std::make_shared<BufferRaw>();
  s.pOutput_asm->setCapacity(out);
  s.pOutput_asm->setSize(out);
  s.pOutput_cpu = std::make_shared<BufferRaw>();
  s.pOutput_cpu->setCapacity(out);
  s.pOutput_cpu->setSize(out);
  s.made = true;
  return true;
}

void convert_maps(const Statics& s) {
  gf_raw_maps_to_coefficients(s.pGFOutput->data(), s.koW, s.koH, s.pMB_BGRA_A0A1B1255_small->data(),
                              s.pMB_NV12_B0_Rsvd_small->data());
}

_Orvi_Media_Blend_Data_s_ record(const Statics& s, BufferRaw& dst) {
  const size_t luma = size_t(s.kW) * s.kH;
  _Orvi_Media_Blend_Data_s_ d{};
  d.dstY = reinterpret_cast<uint8_t*>(dst.data());
  d.dstUV = d.dstY + luma;
  d.fgY = s.pImageSrc->data();
  d.fgUV = d.fgY + luma;
  d.bgY = reinterpret_cast<const uint8_t*>(s.pBG->data());
  d.bgUV = d.bgY + luma;
  d.coef = s.pMB_BGRA_A0A1B1255->data();
  d.coef2 = nullptr;
  d.b0 = s.pMB_NV12_B0_Rsvd->data();
  d.width = s.kW;
  d.height = s.kH;
  return d;
}

}  // namespace

void gf_raw_maps_to_coefficients(const uint8_t* raw, int koW, int koH, uint8_t* coef, uint8_t* b0) {
  const size_t ksW = 2 * size_t(koW);
  for (int by = 0; by < koH; ++by) {
    for (int bx = 0; bx < koW; ++bx) {
      const uint8_t* block = raw + 32 * (size_t(by) * koW + bx);
      uint8_t v[16];
      for (int i = 0; i < 16; ++i) {
        const int16_t q = int16_t(uint16_t(block[2 * i] | block[2 * i + 1] << 8));
        v[i] = uint8_t(q >> 7);
      }
      for (int j = 0; j < 4; ++j) {
        const size_t px = size_t(2 * by + j / 2) * ksW + size_t(2 * bx + j % 2);
        coef[4 * px] = v[j];
        coef[4 * px + 1] = v[4 + j];
        coef[4 * px + 2] = v[12 + j];
        coef[4 * px + 3] = 255;
        b0[px] = v[8 + j];
      }
    }
  }
}

namespace {

// Runs one frame through the made statics and answers it; false (logged) when a step fails.
bool serve(Statics& s, const BufferRaw& frame, const FrameHeader& h, SocketHelper& out) {
  std::memcpy(s.pImageSrc->data(), frame.data() + kFrameHeaderBytes, h.len);
  s.pImageSrc->flush();
  const ImageBase& small = *s.pImageSrcResized;
  if (mi_divp_nv12(s.pImageSrc->phyAddr(), s.kW, s.kH, s.kW, 0, 0, s.kW, s.kH, small.phyAddr(), small.stride(),
                   small.height(), small.width()) != MI_SUCCESS)
    return false;

  if (orvi_vismat_mask_gf_output_info_query(s.pmod, &s.num_mod) != 0 || s.num_mod != 1) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "Check failed: num_mod == 1 ";
    return false;
  }
  // The conversion reads sixteen 16-bit values for each of the koW x koH blocks.
  if (s.mod[0].bufferSize != uint32_t(32 * s.koW * s.koH)) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR)
        << "the guided-filter network's output of " << s.mod[0].bufferSize << " bytes does not hold "
        << s.koW << " x " << s.koH << " blocks, no reply";
    return false;
  }
  if (!s.pGFOutput) s.pGFOutput = std::make_shared<MmzMemory>(s.mod[0].bufferSize);
  s.mod[0].u32VirAddr = s.pGFOutput->virAddr32();
  s.mod[0].u64PhyAddr = s.pGFOutput->phyAddr();
  if (orvi_vismat_mask_gf_network_invoke(vismat_input_of(small), s.pmod) != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR)
        << "the guided-filter network gave no coefficients for the frame, no reply";
    return false;
  }

  convert_maps(s);
  s.pMB_BGRA_A0A1B1255_small->flush();
  s.pMB_NV12_B0_Rsvd_small->flush();
  if (mi_divp_argb(s.pMB_BGRA_A0A1B1255_small->phyAddr(), 4 * s.ksW, s.ksH, s.ksW, 0, 0, s.ksW, s.ksH,
                   s.pMB_BGRA_A0A1B1255->phyAddr(), 4 * s.kW, s.kH, s.kW) != MI_SUCCESS)
    return false;
  if (mi_divp_nv12(s.pMB_NV12_B0_Rsvd_small->phyAddr(), s.ksW, s.ksH, s.ksW, 0, 0, s.ksW, s.ksH,
                   s.pMB_NV12_B0_Rsvd->phyAddr(), s.kW, s.kH, s.kW) != MI_SUCCESS)
    return false;

  s.pBG = getBackgroundFromFile(board_path(kBlendBackgroundPath), s.kH, s.kW);
  if (!s.pBG) return false;

  _Orvi_Media_Blend_Data_s_ asmRecord = record(s, *s.pOutput_asm);
  Orvi_Media_Blend_NV12_Asm_GF(&asmRecord);
  _Orvi_Media_Blend_Data_s_ cpuRecord = record(s, *s.pOutput_cpu);
  blend_nv12_using_cpu(&cpuRecord);

  const uint32_t half = s.pOutput_asm->size();
  const size_t bytes = reply_bytes(s.kW, s.kH);
  auto reply = std::make_shared<BufferRaw>();
  reply->setCapacity(uint32_t(bytes));
  FrameHeader rh = h;
  rh.width = uint32_t(s.kW);
  rh.height = uint32_t(s.kH);
  rh.stride = uint32_t(s.kW);
  rh.len = 2 * half;
  rh.write(reply->data());
  std::memcpy(reply->data() + kFrameHeaderBytes, s.pOutput_asm->data(), half);
  std::memcpy(reply->data() + kFrameHeaderBytes + half, s.pOutput_cpu->data(), half);
  reply->setSize(uint32_t(bytes));
  // The connection's queue holds three replies of the running size.
  if (out.getSock()) frame_queue_for_replies(*out.getSock(), bytes);
  out.send(reply);
  return true;
}

}  // namespace

size_t GfScaledBlendHandler::maxReplyBytes() { return kReplySizeNotYetKnown; }

void GfScaledBlendHandler::operator()(const BufferRaw& frame, SocketHelper& out) {
  const FrameHeader h = FrameHeader::read(frame.data());
  if (!check_nv12_header(h)) return;
  if (h.width == 0 || h.height == 0 || h.width % 2 || h.height % 2) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "frame size " << h.width << " x " << h.height << " refused: width and height must be even and not 0";
    return;
  }
  Statics& s = statics();
  // The header check bounds both by the frame's length, so they fit an int.
  const int width = int(h.width), height = int(h.height);
  if (s.answered && (width != s.kW || height != s.kH)) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "frame size " << h.width << " x " << h.height << " refused: the server runs at " << s.kW << " x "
        << s.kH << ", the first answered frame's size";
    return;
  }
  if (!s.made || width != s.kW || height != s.kH) {
    s.release();
    if (!make(s, width, height)) {
      s.release();
      return;
    }
  }
  if (!serve(s, frame, h, out)) {
    // A size that has never been answered does not stay.
    if (!s.answered) s.release();
    return;
  }
  s.answered = true;
}
