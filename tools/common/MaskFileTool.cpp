/*
 * Runs one segmentation model on one picture and saves the mask as a grey image. The enum value
 * picks a row of fixed properties, which set the picture's pixel format, the mask's size, the
 * number of timed calls and whether a second output buffer is made. The picture is loaded, resized
 * to the model's input size and passed to the model, which fills the first plane of a three-plane
 * image. That plane is then copied over the other two before the save. The library is initialised
 * from its configuration before the first model query.
 */
#include "tools/common/MaskFileTool.h"

#include <glog/logging.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/media/ImageBase.h"
#include "platform/media/MiSys.h"
#include "platform/media/MmzMemory.h"
#include "platform/runtime/Clock.h"
#include "platform/vismat/vismat.h"
#include "tools/common/FileTool.h"

namespace {

struct ModelRow {
  const char* invokeName;
  bool rgbImage;
  bool bigMask;  // 2w x 2h, else w x h
  int runs;
  // The call also writes a w x h image of 4-byte pixels. The tool gives it a buffer but does not
  // save it.
  bool rgbaBuffer;
};

// The enum value is the index, so the rows must stand in the order of the enumerators: Argb is 2
// and finds the third row. A new enumerator needs a row at its own position, or the lookup takes a
// wrong row or runs past the array.
const ModelRow& row_of(MaskFileModel m) {
  static const ModelRow rows[] = {
      {"orvi_vismat_mask_aaf_invoke", false, true, 10, true},
      {"orvi_vismat_mask_rnn_invoke", false, true, 10, true},
      {"orvi_vismat_mask_argb_invoke", true, false, 10, false},
      {"orvi_vismat_mask_rgba_invoke", true, true, 10, true},
      {"orvi_vismat_maskblur_rgba_invoke", true, true, 10, true},
      {"orvi_vismat_mask_invoke", false, false, 1, false},
  };
  return rows[static_cast<int>(m)];
}

// Returns the query's own status. A value outside the enum ends in -1, which the caller handles
// like a failed query.
int query_size(MaskFileModel m, int* h, int* w) {
  switch (m) {
    case MaskFileModel::Aaf: return orvi_vismat_mask_aaf_input_image_dim_required(h, w);
    case MaskFileModel::Rnn: return orvi_vismat_mask_rnn_input_image_dim_required(h, w);
    case MaskFileModel::Argb: return orvi_vismat_mask_argb_input_image_dim_required(0, h, w);
    case MaskFileModel::Rgba: return orvi_vismat_mask_rgba_input_image_dim_required(h, w);
    case MaskFileModel::BlurRgba: return orvi_vismat_maskblur_rgba_input_image_dim_required(h, w);
    case MaskFileModel::Mask: return orvi_vismat_mask_input_image_dim_required(0, h, w);
  }
  return -1;
}

std::shared_ptr<ImageBase> make_image(bool rgb, int w, int h) {
  return rgb ? produce_mmz_ImageRgb(w, h, nullptr) : produce_mmz_ImageYuv420sp(w, h, nullptr);
}

// Two planes of an image: the data and the plane after height x stride bytes.
VismatImageInput two_planes(const ImageBase& img) {
  VismatImageInput in{};
  // Rows lie stride bytes apart, padding included, so the second plane starts at height x stride:
  // 288 rows of 512 bytes put it at 147456, whatever the width.
  const size_t plane = size_t(img.height()) * img.stride();
  in.u32VirAddrY = mmz_addr32(img.data());
  in.u32VirAddrUV = mmz_addr32(img.data() + plane);
  in.u64PhyAddrY = img.phyAddr();
  in.u64PhyAddrUV = img.phyAddr() + plane;
  in.u32StrideY = uint32_t(img.stride());
  in.u32StrideUV = uint32_t(img.stride());
  in.u16Height = uint16_t(img.height());
  in.u16Width = uint16_t(img.width());
  return in;
}

// Takes height before width, the reverse of make_image; swapping them compiles without a warning.
VismatPlaneImage plane_record(uint8_t* data, uint64_t phy, int stride, int h, int w) {
  VismatPlaneImage p{};
  p.u32VirAddr = mmz_addr32(data);
  p.u64PhyAddr = phy;
  p.u32Stride = uint32_t(stride);
  p.u16Height = uint16_t(h);
  p.u16Width = uint16_t(w);
  return p;
}

}  // namespace

int mask_file_tool_main(MaskFileModel model, int argc, char** argv) {
  file_tool_logging(argv[0]);
  if (hasUnknownFlag(argc, argv, "<cfg_root_dir> <image_path>")) return 2;
  if (argc < 3) {
    LOG(ERROR) << "2 args must be provided, i.e., cfg_root_dir && image_path";
    return 2;
  }
  const ModelRow& row = row_of(model);
  LOG(WARNING) << "orvi_vismat_lib_init from cfg file: " << argv[1];
  orvi_vismat_lib_init(argv[1]);

  const std::string imagePath = argv[2];
  LOG(WARNING) << "load image from: " << imagePath;
  const auto image = make_image(row.rgbImage, 1920, 1080);
  if (!image || image->load(imagePath, 0) != 0) {
    LOG(ERROR) << "cannot load image: " << imagePath;
    return 1;
  }
  int h = 0, w = 0;
  if (query_size(model, &h, &w) != 0 || h <= 0 || w <= 0) {
    LOG(ERROR) << "the model gives no input size";
    return 1;
  }
  const auto resized = make_image(row.rgbImage, w, h);
  if (!resized || resized->resize(*image, 0, 0) != 0) {
    LOG(ERROR) << "cannot resize the image to " << w << "x" << h;
    return 1;
  }
  const int maskW = row.bigMask ? 2 * w : w, maskH = row.bigMask ? 2 * h : h;
  // Three planes although the model gets a record of the first one only; the other two are filled
  // after the last run.
  const auto mask = produce_mmz_ImageRgb(maskW, maskH, nullptr);
  if (!mask) {
    LOG(ERROR) << "cannot make the mask image " << maskW << "x" << maskH;
    return 1;
  }
  VismatPlaneImage maskRec = plane_record(mask->data(), mask->phyAddr(), mask->stride(), maskH, maskW);
  std::unique_ptr<MmzMemory> rgba;
  VismatPlaneImage rgbaRec{};
  if (row.rgbaBuffer) {
    rgba = std::make_unique<MmzMemory>(size_t(4) * w * h);
    rgbaRec = plane_record(rgba->data(), rgba->phyAddr(), 4 * w, h, w);
  }
  std::unique_ptr<MmzMemory> argb;
  VismatPlaneImage argbRec{};
  // This model takes interleaved pixels, so the planes of the resized picture are woven into a
  // buffer of their own.
  if (model == MaskFileModel::Argb) {
    argb = std::make_unique<MmzMemory>(size_t(4) * w * h);
    const size_t plane = size_t(resized->height()) * resized->stride();
    const uint8_t* p0 = resized->data();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The source index uses the image's stride and the target index the bare width, because
        // only the target's rows are packed. With w = 4, pixel x = 2 of row y = 1 goes to byte (4
        // + 2) x 4 = 24.
        const size_t at = size_t(y) * resized->stride() + x;
        uint8_t* px = argb->data() + (size_t(y) * w + x) * 4;
        px[0] = 0;
        px[1] = p0[2 * plane + at];
        px[2] = p0[plane + at];
        px[3] = p0[at];
      }
    // The pixels were written by the CPU, so they are flushed before the model is given the
    // buffer's physical address.
    argb->flush();
    argbRec = plane_record(argb->data(), argb->phyAddr(), 4 * w, h, w);
  }
  const VismatImageInput input = two_planes(*resized);

  Clock<std::chrono::steady_clock> clock;
  // Each run repeats the same input into the same mask buffer, so the saved mask is the last
  // run's. The first refusal ends the tool.
  for (int i = 0; i < row.runs; ++i) {
    clock.reset();
    int rc = -1;
    switch (model) {
      case MaskFileModel::Aaf: rc = orvi_vismat_mask_aaf_invoke(input, 100, &maskRec, &rgbaRec); break;
      case MaskFileModel::Rnn: rc = orvi_vismat_mask_rnn_invoke(input, 100, &maskRec, &rgbaRec); break;
      case MaskFileModel::Argb: rc = orvi_vismat_mask_argb_invoke(argbRec, 100, 0, &maskRec); break;
      case MaskFileModel::Rgba: rc = orvi_vismat_mask_rgba_invoke(input, 100, &maskRec, &rgbaRec); break;
      case MaskFileModel::BlurRgba: rc = orvi_vismat_maskblur_rgba_invoke(input, &maskRec, &rgbaRec); break;
      case MaskFileModel::Mask: rc = orvi_vismat_mask_invoke(input, 100, 0, &maskRec); break;
    }
    LOG(WARNING) << i << ": " << row.invokeName << " elapsed " << clock.elapsed_ms() << " ms.";
    if (rc != 0) {
      LOG(ERROR) << row.invokeName << " refused the image";
      return 1;
    }
  }

  LOG(WARNING) << "generate mask image.";
  mask->flush();
  // Whole rows with their padding are copied, so the same number serves as the copy's length and
  // as the distance between planes.
  const uint32_t planeBytes = uint32_t(size_t(mask->height()) * mask->stride());
  if (misys_1d_copy(mask->phyAddr() + planeBytes, mask->phyAddr(), planeBytes) != 0 ||
      misys_1d_copy(mask->phyAddr() + 2ULL * planeBytes, mask->phyAddr(), planeBytes) != 0) {
    LOG(ERROR) << "cannot copy the mask plane";
    return 1;
  }
  // The copy worked on physical addresses, so the cache is dealt with once more before the save
  // reads the planes.
  mask->flush();

  const std::string outPath = sibling_output_path(imagePath, "_mask.jpg");
  LOG(WARNING) << "save mask image to " << outPath;
  if (mask->save(outPath) != 0) {
    // The save writes a file of its own and renames it over the path: what was at the path
    // (an earlier result) is still there, whole.
    LOG(ERROR) << "cannot save the mask image: " << outPath;
    return 1;
  }
  return 0;
}
