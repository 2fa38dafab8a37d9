// The DIVP scaler stand-in on libyuv's plane scaler.

#include "platform/divp/mi_divp.h"

#include <map>
#include <mutex>
#include <vector>

#include <glog/logging.h>
#include <libyuv.h>

#include "platform/media/MmzMemory.h"

namespace {

// Keeps a process-wide table of channel states and, independently of it, scales a cropped window
// from one physically addressed buffer into another. Start, stop and attribute calls go through
// step, which checks and changes the state under one lock; create and destroy take the same lock
// themselves. A stretch checks formats, sizes and crop, then resolves plane addresses, and only
// then writes pixels. Interleaved data is split into single-byte planes, scaled plane by plane and
// merged back.
enum class ChnState { Created, Configured, Started, Stopped };

// mtx guards chn. An id missing from the map is a channel that does not exist, so there is no
// state for destroyed.
struct Channels {
  std::mutex mtx;
  std::map<MI_DIVP_CHN, ChnState> chn;
};

// The first call builds the table, and the language makes that initialisation thread-safe. As it
// is never deleted, calls made during static destruction still find a valid mutex and map.
Channels& channels() {
  static Channels* c = new Channels();  // lives until the process ends
  return *c;
}

// Moves a channel from one of `from` to `to`.
MI_S32 step(const char* who, MI_DIVP_CHN id, std::initializer_list<ChnState> from, ChnState to) {
  Channels& c = channels();
  // Held from lookup to transition, so of two threads starting the same channel only one succeeds;
  // the other sees Started and gets MI_DIVP_ERR_NOT_PERM.
  std::lock_guard<std::mutex> lock(c.mtx);
  auto it = c.chn.find(id);
  if (it == c.chn.end()) {
    LOG(ERROR) << who << ": channel " << id << " does not exist";
    return MI_DIVP_ERR_UNEXIST;
  }
  for (ChnState s : from) {
    if (it->second == s) {
      it->second = to;
      return MI_SUCCESS;
    }
  }
  LOG(ERROR) << who << ": channel " << id << " is not in a state that allows it";
  return MI_DIVP_ERR_NOT_PERM;
}

// Resolves one whole plane, row padding included, and returns null after logging when that fails,
// so callers must test the result. The product is taken in 64 bits so a large stride cannot wrap
// it: stride 2048 with 1080 rows asks for 2211840 bytes.
uint8_t* plane(const MI_DIVP_DirectBuf_t& b, int i, uint64_t rows, const char* what) {
  void* p = mmz_phy_to_vir(b.u64PhyAddr[i], uint64_t(b.u32Stride[i]) * rows);
  if (p == nullptr) {
    LOG(ERROR) << "MI_DIVP_StretchBuf: " << what << " plane " << i << " at 0x" << std::hex << b.u64PhyAddr[i]
               << std::dec << " (" << rows << " rows of " << b.u32Stride[i]
               << " bytes) is not inside one media-memory block";
  }
  return static_cast<uint8_t*>(p);
}

// 4-byte pixels scaled byte by byte: split into four planes, bilinear per plane, merged.
// (libyuv's packed ARGB and UV filters weigh with 127/128 and darken constant areas; the plane
// scaler keeps a constant plane constant, as the engine does.)
int scale_4byte(const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst, int dstStride, int dw, int dh) {
  // Pixels per plane. The temporary planes are packed without padding, so plane k starts at k *
  // sn: a 4 x 2 source has sn = 8 and planes at 0, 8, 16 and 24.
  const size_t sn = size_t(sw) * size_t(sh), dn = size_t(dw) * size_t(dh);
  std::vector<uint8_t> in(4 * sn), out(4 * dn);
  libyuv::SplitARGBPlane(src, srcStride, in.data(), sw, in.data() + sn, sw, in.data() + 2 * sn, sw,
                         in.data() + 3 * sn, sw, sw, sh);
  for (size_t k = 0; k < 4; ++k) {
    libyuv::ScalePlane(in.data() + k * sn, sw, sw, sh, out.data() + k * dn, dw, dw, dh, libyuv::kFilterBilinear);
  }
  // Takes the planes in the order the split produced them, which puts each byte back at its
  // original position in the pixel.
  libyuv::MergeARGBPlane(out.data(), dw, out.data() + dn, dw, out.data() + 2 * dn, dw, out.data() + 3 * dn, dw, dst,
                         dstStride, dw, dh);
  return 0;
}

// Interleaved UV pairs, each byte of a pair scaled as a plane of its own.
int scale_uv(const uint8_t* src, int srcStride, int sw, int sh, uint8_t* dst, int dstStride, int dw, int dh) {
  // Widths here count UV pairs, not bytes: a row of sw pairs occupies 2 * sw bytes in the source.
  const size_t sn = size_t(sw) * size_t(sh), dn = size_t(dw) * size_t(dh);
  std::vector<uint8_t> in(2 * sn), out(2 * dn);
  libyuv::SplitUVPlane(src, srcStride, in.data(), sw, in.data() + sn, sw, sw, sh);
  for (size_t k = 0; k < 2; ++k) {
    libyuv::ScalePlane(in.data() + k * sn, sw, sw, sh, out.data() + k * dn, dw, dw, dh, libyuv::kFilterBilinear);
  }
  libyuv::MergeUVPlane(out.data(), dw, out.data() + dn, dw, dst, dstStride, dw, dh);
  return 0;
}

}  // namespace

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN id, const MI_DIVP_ChnAttr_t* attr) {
  if (attr == nullptr) return MI_DIVP_ERR_NULL_PTR;
  if (attr->u32MaxWidth == 0 || attr->u32MaxHeight == 0) return MI_DIVP_ERR_ILLEGAL_PARAM;
  Channels& c = channels();
  std::lock_guard<std::mutex> lock(c.mtx);
  // A duplicate id is refused and the existing channel keeps its state.
  if (c.chn.count(id)) {
    LOG(ERROR) << "MI_DIVP_CreateChn: channel " << id << " exists";
    return MI_DIVP_ERR_BUSY;
  }
  c.chn[id] = ChnState::Created;
  return MI_SUCCESS;
}

// Accepted again while configured or stopped, but refused while started, so a running channel must
// be stopped first.
MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN id, const MI_DIVP_OutputPortAttr_t* attr) {
  if (attr == nullptr) return MI_DIVP_ERR_NULL_PTR;
  return step("MI_DIVP_SetOutputPortAttr", id, {ChnState::Created, ChnState::Configured, ChnState::Stopped},
              ChnState::Configured);
}

// A stopped channel can restart directly, without setting the attributes again.
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN id) {
  return step("MI_DIVP_StartChn", id, {ChnState::Configured, ChnState::Stopped}, ChnState::Started);
}

MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN id) { return step("MI_DIVP_StopChn", id, {ChnState::Started}, ChnState::Stopped); }

// Removes the entry instead of moving its state, so it does not use step. Any state but Started
// will do, even a channel never configured, and the id can then be created again.
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN id) {
  Channels& c = channels();
  std::lock_guard<std::mutex> lock(c.mtx);
  auto it = c.chn.find(id);
  if (it == c.chn.end()) return MI_DIVP_ERR_UNEXIST;
  if (it->second == ChnState::Started) {
    LOG(ERROR) << "MI_DIVP_DestroyChn: channel " << id << " is still started";
    return MI_DIVP_ERR_NOT_PERM;
  }
  c.chn.erase(it);
  return MI_SUCCESS;
}

MI_S32 MI_DIVP_StretchBuf(const MI_DIVP_DirectBuf_t* src, const MI_SYS_WindowRect_t* crop,
                          const MI_DIVP_DirectBuf_t* dst) {
  if (src == nullptr || crop == nullptr || dst == nullptr) return MI_DIVP_ERR_NULL_PTR;
  const MI_U32 fmt = src->ePixelFormat;
  if (fmt != dst->ePixelFormat ||
      (fmt != E_MI_SYS_PIXEL_FRAME_ARGB8888 && fmt != E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420)) {
    LOG(ERROR) << "MI_DIVP_StretchBuf: pixel formats " << src->ePixelFormat << " -> " << dst->ePixelFormat
               << " not supported";
    return MI_DIVP_ERR_NOT_SUPPORT;
  }
  const bool nv12 = fmt == E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  const uint64_t bpp = nv12 ? 1 : 4;
  // Widened from 16 bits, so the sums cx + cw and cy + ch below cannot wrap.
  const uint32_t cx = crop->u16X, cy = crop->u16Y, cw = crop->u16Width, ch = crop->u16Height;
  for (const MI_DIVP_DirectBuf_t* b : {src, dst}) {
    // The 8192 limit keeps the later int casts of the sizes lossless. An NV12 chroma row holds
    // width / 2 pairs of two bytes, so it needs width bytes, the same as a luma row.
    if (b->u32Width == 0 || b->u32Height == 0 || b->u32Width > 8192 || b->u32Height > 8192 ||
        uint64_t(b->u32Width) * bpp > b->u32Stride[0] || (nv12 && b->u32Width > b->u32Stride[1]) ||
        (nv12 && (b->u32Width % 2 || b->u32Height % 2))) {
      LOG(ERROR) << "MI_DIVP_StretchBuf: buffer of " << b->u32Width << " x " << b->u32Height << ", stride "
                 << b->u32Stride[0] << " refused";
      return MI_DIVP_ERR_ILLEGAL_PARAM;
    }
  }
  // A crop may end exactly at the edge: x 960 with width 960 fits a 1920 source. NV12 needs even
  // values because each UV pair covers 2 x 2 luma pixels.
  if (cw == 0 || ch == 0 || cx + cw > src->u32Width || cy + ch > src->u32Height ||
      (nv12 && (cx % 2 || cy % 2 || cw % 2 || ch % 2))) {
    LOG(ERROR) << "MI_DIVP_StretchBuf: crop (" << cx << ", " << cy << ", " << cw << ", " << ch
               << ") outside the source of " << src->u32Width << " x " << src->u32Height;
    return MI_DIVP_ERR_ILLEGAL_PARAM;
  }
  // All planes are resolved before any is tested, so each one that fails is logged and nothing has
  // been written yet.
  uint8_t* s0 = plane(*src, 0, src->u32Height, "source");
  uint8_t* d0 = plane(*dst, 0, dst->u32Height, "target");
  uint8_t* s1 = nv12 ? plane(*src, 1, src->u32Height / 2, "source") : nullptr;
  uint8_t* d1 = nv12 ? plane(*dst, 1, dst->u32Height / 2, "target") : nullptr;
  if (!s0 || !d0 || (nv12 && (!s1 || !d1))) return MI_DIVP_ERR_ILLEGAL_PARAM;

  const int dw = int(dst->u32Width), dh = int(dst->u32Height);
  int rc;
  if (nv12) {
    libyuv::ScalePlane(s0 + size_t(cy) * src->u32Stride[0] + cx, int(src->u32Stride[0]), int(cw), int(ch), d0,
                       int(dst->u32Stride[0]), dw, dh, libyuv::kFilterBilinear);
    // The chroma row is cy / 2 but the byte offset stays cx, since cx / 2 pairs take cx bytes. A
    // crop at (100, 50) starts at row 25, pair 50, byte 100.
    rc = scale_uv(s1 + size_t(cy / 2) * src->u32Stride[1] + cx, int(src->u32Stride[1]), int(cw / 2), int(ch / 2), d1,
                  int(dst->u32Stride[1]), dw / 2, dh / 2);
  } else {
    rc = scale_4byte(s0 + size_t(cy) * src->u32Stride[0] + 4 * size_t(cx), int(src->u32Stride[0]), int(cw), int(ch),
                     d0, int(dst->u32Stride[0]), dw, dh);
  }
  if (rc != 0) {
    LOG(ERROR) << "MI_DIVP_StretchBuf: scaling failed (" << rc << ")";
    return MI_DIVP_ERR_ILLEGAL_PARAM;
  }
  return MI_SUCCESS;
}
