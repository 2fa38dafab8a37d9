/*
 * Checks every argument, the media pool's room and both input sizes before it makes the first
 * media buffer. The raw maps then reach one shared buffer, either from the network or from a file,
 * and from there both tools follow the same path. The CPU turns the maps into 832 x 448
 * coefficient pixels and a B0 picture, and the scaler enlarges the two to the large image's size.
 * Two blend routines read these same inputs and write to separate vectors, which are saved one
 * after the other through a single image.
 */
#include "tools/common/FileGfBlend.h"

#include <glog/logging.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/util/filebuffer.h"
#include "platform/vismat/vismat.h"
#include "tools/common/Background.h"
#include "tools/common/Blend.h"
#include "tools/common/Divp.h"
#include "tools/common/FileTool.h"
#include "tools/common/GfScaledBlend.h"

namespace {

constexpr int koW = 416;
constexpr int koH = 224;
constexpr int ksW = 2 * koW;  // coefficient maps: 832 x 448
constexpr int ksH = 2 * koH;

const char* const kMapsPath = "/app/sd/nfsroot/tmp/a0a1b0b1_cpu.bin";

// Packed NV12 result (kW x kH) into an image row by row (image rows are padded), then saved.
bool save_result(const std::vector<uint8_t>& nv12, int kW, int kH, ImageBase& img, const std::string& path) {
  for (int r = 0; r < kH; ++r)
    std::memcpy(img.data() + size_t(r) * img.stride(), nv12.data() + size_t(r) * kW, size_t(kW));
  uint8_t* uv = img.data() + size_t(kH) * img.stride();
  // U and V are interleaved at half height, so this plane has kH / 2 rows of kW bytes. It starts
  // after kW * kH bytes in the packed source but after kH strides in the image.
  for (int r = 0; r < kH / 2; ++r)
    std::memcpy(uv + size_t(r) * img.stride(), nv12.data() + size_t(kW) * kH + size_t(r) * kW, size_t(kW));
  if (img.save(path) != 0) {
    LOG(ERROR) << "cannot save " << path;
    return false;
  }
  return true;
}

// Turns the exception of a failed read into a log line and false, so the caller can end with its
// own exit status; `out` is then left as it was.
bool read_whole(const std::string& path, std::string& out) {
  try {
    out = filebuffer::read(path);
    return true;
  } catch (const std::exception& e) {
    LOG(ERROR) << "cannot read " << path << ": " << e.what();
    return false;
  }
}

}  // namespace

int parse_even_size(const char* text) {
  // Five characters at most keep v at 99999 or less, so the sum below cannot overflow. Leading
  // zeros count towards the five: "00416" gives 416, "000416" gives -1.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 5) return -1;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
  }
  // Both sizes must be even because NV12 halves the chroma in each direction. The largest value
  // accepted is 65534.
  if (v <= 0 || v % 2 != 0 || v >= 65536) return -1;
  return int(v);
}

int file_gf_blend_main(int argc, char** argv, bool fromMaps) {
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  google::InitGoogleLogging(argv[0]);
  // Comes before the count of arguments, so that "--help" alone gets the usage line and not the
  // message about missing arguments.
  if (hasUnknownFlag(argc, argv,
                     fromMaps ? "<cfg_root_dir> <large_yuv> <small_yuv> <height> <width> <a0a1b0b1_file>"
                              : "<cfg_root_dir> <large_yuv> <small_yuv> <height> <width>"))
    return 2;
  // argv[0] counts too: five arguments make argc 6, and the maps file makes it 7.
  if (argc < (fromMaps ? 7 : 6)) {
    LOG(ERROR) << (fromMaps ? "cfg_root_dir / large_yuv / small_yuv / height / width / a0a1b0b1_file must be provided."
                            : "cfg_root_dir / large_yuv / small_yuv / height / width must be provided.");
    return 2;
  }
  const int kH = parse_even_size(argv[4]);
  const int kW = parse_even_size(argv[5]);
  if (kH < 0 || kW < 0) {
    LOG(ERROR) << "height and width must be positive even decimal numbers below 65536, not \"" << argv[4] << "\" and \""
               << argv[5] << "\"";
    return 2;
  }
  // Widened before multiplying, since 65534 x 65534 does not fit a 32-bit int.
  const size_t P = size_t(kW) * size_t(kH);

  LOG(WARNING) << "orvi_vismat_lib_init from cfg file: " << argv[1];
  orvi_vismat_lib_init(argv[1]);

  // Media memory: the large image, the scaled coefficients and B0, the small image, the
  // network output, the small coefficients and B0, an image for saving.
  const size_t needed = P * 3 / 2 + 4 * P + P * 3 / 2 + P * 3 / 2 + size_t(2) * kImageStrideAlign * kH +
                        size_t(koW) * koH * 3 / 2 + size_t(32) * koW * koH + size_t(4) * ksW * ksH +
                        size_t(ksW) * ksH * 3 / 2 + (size_t(16) << 10);
  if (!media_pool_fits(kW, kH, needed)) return 1;

  std::string largeYuv, smallYuv;
  if (!read_whole(argv[2], largeYuv) || !read_whole(argv[3], smallYuv)) return 1;
  // An exact match is required because the memcpy below copies the file's own size into a buffer
  // of P * 3 / 2 bytes. For 1920 x 1080 that is 3110400.
  if (largeYuv.size() != P * 3 / 2) {
    LOG(ERROR) << "Check failed: pLargeYuvData->size() == kH * kW * 3 / 2 " << argv[2] << " has " << largeYuv.size()
               << " bytes, " << kW << " x " << kH << " NV12 needs " << P * 3 / 2;
    return 1;
  }
  if (smallYuv.size() != size_t(koH) * koW * 3 / 2) {
    LOG(ERROR) << "Check failed: pSmallYuvData->size() == koH * koW * 3 / 2 " << argv[3] << " has "
               << smallYuv.size() << " bytes, " << koW << " x " << koH << " NV12 needs " << koH * koW * 3 / 2;
    return 1;
  }

  // The large image stays packed (the blend reads packed rows).
  auto large = std::make_shared<MmzMemory>(P * 3 / 2);
  std::memcpy(large->data(), largeYuv.data(), largeYuv.size());
  large->flush();
  auto small = produce_mmz_ImageYuv420sp(koW, koH, nullptr);  // stride 416: packed
  std::memcpy(small->data(), smallYuv.data(), smallYuv.size());
  small->flush();

  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num_mod = 0;
  orvi_vismat_mask_gf_output_info_query(pmod, &num_mod);
  if (num_mod != 1) {
    LOG(ERROR) << "Check failed: num_mod == 1 " << "the network reports " << num_mod << " outputs";
    return 1;
  }
  // 32 bytes for each of the 416 x 224 blocks, 2981888 in all. The conversion further down is
  // given only the block counts and no buffer size, so a different layout has to be refused here.
  if (mod[0].bufferSize != size_t(32) * koW * koH) {
    LOG(ERROR) << "the network's output has " << mod[0].bufferSize << " bytes, the maps of " << koW << " x " << koH
               << " blocks need " << 32 * koW * koH;
    return 1;
  }
  auto pGFOutput = std::make_shared<MmzMemory>(mod[0].bufferSize);
  // The query gave the size; the memory belongs to this function. Both addresses must be set
  // before the invoke, which receives them through pmod.
  mod[0].u32VirAddr = pGFOutput->virAddr32();
  mod[0].u64PhyAddr = pGFOutput->phyAddr();

  if (!fromMaps) {
    VismatImageInput in{};
    in.u32VirAddrY = mmz_addr32(small->data());
    // The chroma plane follows 224 rows of 416 bytes, so it lies 93184 bytes after the luma in
    // both the virtual and the physical address.
    in.u32VirAddrUV = mmz_addr32(small->data() + size_t(koH) * small->stride());
    in.u64PhyAddrY = small->phyAddr();
    in.u64PhyAddrUV = small->phyAddr() + uint64_t(koH) * small->stride();
    in.u32StrideY = in.u32StrideUV = uint32_t(small->stride());
    in.u16Height = koH;
    in.u16Width = koW;
    orvi_vismat_mask_gf_reset();
    if (orvi_vismat_mask_gf_network_invoke(in, pmod) != 0) {
      LOG(ERROR) << "orvi_vismat_mask_gf_network_invoke failed";
      return 1;
    }
    const std::string path = board_path(kMapsPath);
    LOG(WARNING) << "Save A0/A1/B0/B1 (S16 format) to " << path;
    try {
      // The length is passed explicitly because the maps are binary and may hold zero bytes, at
      // which a plain C string would end.
      filebuffer::write(path, std::string(reinterpret_cast<const char*>(pGFOutput->data()), mod[0].bufferSize), true);
    } catch (const std::exception& e) {
      LOG(ERROR) << "cannot write " << path << ": " << e.what();
      return 1;
    }
  } else {
    std::string maps;
    if (!read_whole(argv[6], maps)) return 1;
    // Equality also keeps the memcpy below inside pGFOutput.
    if (maps.size() != mod[0].bufferSize) {
      LOG(ERROR) << "Check failed: pA0A1B0B1_Bytes->size() == pmod[0]->bufferSize " << argv[6] << " has "
                 << maps.size() << " bytes, the network's output has " << mod[0].bufferSize;
      return 1;
    }
    std::memcpy(pGFOutput->data(), maps.data(), maps.size());
    pGFOutput->flush();
  }

  auto coefSmall = std::make_shared<MmzMemory>(size_t(4) * ksW * ksH);
  auto b0Small = std::make_shared<MmzMemory>(size_t(ksW) * ksH * 3 / 2);
  gf_raw_maps_to_coefficients(pGFOutput->data(), koW, koH, coefSmall->data(), b0Small->data());
  // The CPU has just written both buffers and the scaler reads them by physical address, so the
  // cached writes must reach memory first.
  coefSmall->flush();
  b0Small->flush();
  auto coef = std::make_shared<MmzMemory>(4 * P);
  auto b0 = std::make_shared<MmzMemory>(P * 3 / 2);
  // The four coefficient bytes of a pixel travel as one ARGB pixel, so one call scales them
  // together. Strides are in bytes, hence 4 * 832 = 3328 for a source 832 pixels wide.
  if (mi_divp_argb(coefSmall->phyAddr(), 4 * ksW, ksH, ksW, 0, 0, ksW, ksH, coef->phyAddr(), 4 * kW, kH, kW) !=
      MI_SUCCESS) {
    LOG(ERROR) << "scaling the coefficient pixels to " << kW << " x " << kH << " failed";
    return 1;
  }
  if (mi_divp_nv12(b0Small->phyAddr(), ksW, ksH, ksW, 0, 0, ksW, ksH, b0->phyAddr(), kW, kH, kW) != MI_SUCCESS) {
    LOG(ERROR) << "scaling B0 to " << kW << " x " << kH << " failed";
    return 1;
  }

  // Takes the height first, unlike the image and scaler helpers here. The result is read as packed
  // NV12, with its chroma P bytes in.
  const std::shared_ptr<BufferRaw> bg = getBackground(kH, kW);
  if (!bg) return 1;

  std::vector<uint8_t> outAsm(P * 3 / 2), outCpu(P * 3 / 2);
  // The two records differ only in their destination, so a difference between the saved pictures
  // comes from the routines and not from their input. A record holds bare pointers; the buffers
  // behind them must outlive the blend calls.
  auto record = [&](std::vector<uint8_t>& dst) {
    _Orvi_Media_Blend_Data_s_ d{};
    d.dstY = dst.data();
    d.dstUV = dst.data() + P;
    d.fgY = large->data();
    d.fgUV = large->data() + P;
    d.bgY = reinterpret_cast<const uint8_t*>(bg->data());
    d.bgUV = d.bgY + P;
    d.coef = coef->data();
    d.coef2 = nullptr;
    d.b0 = b0->data();
    d.width = kW;
    d.height = kH;
    return d;
  };
  _Orvi_Media_Blend_Data_s_ asmRecord = record(outAsm);
  Orvi_Media_Blend_NV12_Asm_GF(&asmRecord);
  _Orvi_Media_Blend_Data_s_ cpuRecord = record(outCpu);
  blend_nv12_using_cpu(&cpuRecord);

  auto img = produce_mmz_ImageYuv420sp(kW, kH, nullptr);
  if (!img) return 1;
  // The "_instead" names keep the second tool from overwriting the first one's pictures, so the
  // two runs can be compared.
  const std::string asmPath =
      board_path(fromMaps ? "/app/sd/nfsroot/tmp/blend_output_asm_instead.jpg" : "/app/sd/nfsroot/tmp/blend_output_asm.jpg");
  const std::string cpuPath =
      board_path(fromMaps ? "/app/sd/nfsroot/tmp/blend_output_cpu_instead.jpg" : "/app/sd/nfsroot/tmp/blend_output_cpu.jpg");
  LOG(WARNING) << "Save blend image (asm) to " << asmPath;
  // The image is reused, so this result must be saved before the next one is copied over it.
  if (!save_result(outAsm, kW, kH, *img, asmPath)) return 1;
  LOG(WARNING) << "Save blend image (cpu) to " << cpuPath;
  if (!save_result(outCpu, kW, kH, *img, cpuPath)) return 1;
  LOG(WARNING) << "Finished.";
  return 0;
}
