/*
 * Copies and scales pixel data in media memory on the CPU, with memcpy and libyuv. Addresses are
 * first checked against the live blocks through mmz_phy_to_vir, and a refused request writes
 * nothing. The copy works from physical addresses alone, while the resize reads and writes through
 * the virtual ones and uses the physical ones only to verify them.
 */
#include "platform/media/MiSys.h"

#include <cstring>

#include <glog/logging.h>
#include <libyuv.h>

#include "platform/media/MmzMemory.h"

int misys_1d_copy(uint64_t dstPhy, uint64_t srcPhy, uint32_t bytes) {
  // An empty copy succeeds before the addresses are looked at.
  if (bytes == 0) return 0;
  void* dst = mmz_phy_to_vir(dstPhy, bytes);
  void* src = mmz_phy_to_vir(srcPhy, bytes);
  if (dst == nullptr || src == nullptr) {
    LOG(ERROR) << "misys_1d_copy: " << bytes << " bytes from 0x" << std::hex << srcPhy << " to 0x" << dstPhy
               << std::dec << " leave media memory";
    return -1;
  }
  // Comparing physical addresses is enough, because the pool maps them to virtual ones at a
  // constant distance.
  if (srcPhy < dstPhy + bytes && dstPhy < srcPhy + bytes) {
    LOG(ERROR) << "misys_1d_copy: source and destination overlap";
    return -1;
  }
  std::memcpy(dst, src, bytes);
  return 0;
}

namespace {

bool plane_ok(const MiivePlane& p, const char* what) {
  if (p.width <= 0 || p.height <= 0 || p.stride < p.width || p.virAddr == nullptr) {
    LOG(ERROR) << "miive resize: bad " << what << " plane " << p.width << "x" << p.height << " stride " << p.stride;
    return false;
  }
  // The last row counts without its padding: 100 x 50 with stride 112 needs 49 * 112 + 100 = 5588
  // bytes, not 5600.
  const size_t span = static_cast<size_t>(p.height - 1) * p.stride + p.width;
  if (mmz_phy_to_vir(p.phyAddr, span) != p.virAddr) {
    LOG(ERROR) << "miive resize: the " << what << " plane is not in media memory or its addresses disagree";
    return false;
  }
  return true;
}

}  // namespace

int miive_u8c1_resize(const MiivePlane& src, const MiivePlane& dst) {
  if (!plane_ok(src, "source") || !plane_ok(dst, "destination")) return -1;
  libyuv::ScalePlane(src.virAddr, src.stride, src.width, src.height, dst.virAddr, dst.stride, dst.width, dst.height,
                     libyuv::kFilterBilinear);
  return 0;
}

int miive_u8c3_resize(const MiivePlane src[3], const MiivePlane dst[3]) {
  // All six planes are checked before the first is scaled, so a bad third plane does not leave two
  // already written.
  for (int i = 0; i < 3; ++i) {
    if (!plane_ok(src[i], "source") || !plane_ok(dst[i], "destination")) return -1;
    if (src[i].width != src[0].width || src[i].height != src[0].height || dst[i].width != dst[0].width ||
        dst[i].height != dst[0].height) {
      LOG(ERROR) << "miive_u8c3_resize: the three planes differ in size";
      return -1;
    }
  }
  for (int i = 0; i < 3; ++i) miive_u8c1_resize(src[i], dst[i]);
  return 0;
}
