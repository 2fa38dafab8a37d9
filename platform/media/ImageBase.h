#pragma once
// Images in media memory: NV12 (a Y plane of height x stride bytes followed by the
// interleaved UV plane of height/2 x stride bytes) and planar RGB (three planes R, G, B
// one after the other, each height x stride bytes). Rows are padded to a multiple of
// 16 bytes (kImageStrideAlign). Every image owns or shares one MmzMemory block.
//
// Operations that write an image take the source and write this image:
//   resize       scales the whole source into the whole image;
//   crop_resize  scales a window of the source, given in normalised coordinates
//                (left, top, right, bottom) that may reach outside the source, into the
//                whole image; the parts of the window outside the source are filled
//                with the fill colour.
// Both run on libyuv, and return 0 on success or a negative value on refusal (the
// reason is logged). The trailing two arguments of both:
//   interp      0 bilinear, 1 nearest neighbour, 2 box (area average)
//   keepAspect  0 stretch to the image; 1 keep the aspect ratio, centre the result and
//               fill the margins with the fill colour (black for resize)
// The fill colour is given as R, G, B; NV12 images receive its BT.601 (studio range)
// Y, U and V values, see rgb_to_yuv601.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/MmzMemory.h"

class MmzBlob;

constexpr int kImageStrideAlign = 16;

enum class ImageFormat { NV12, RGB_PLANAR };

enum ImageInterp { IMAGE_INTERP_BILINEAR = 0, IMAGE_INTERP_NEAREST = 1, IMAGE_INTERP_BOX = 2 };

class ImageBase {
 public:
  virtual ~ImageBase() = default;
  ImageBase(const ImageBase&) = delete;
  ImageBase& operator=(const ImageBase&) = delete;

  virtual ImageFormat format() const = 0;
  int width() const { return _width; }
  int height() const { return _height; }
  int stride() const { return _stride; }
  // First byte of the image (the Y plane, or the R plane); null for a 0 x 0 image.
  uint8_t* data() const { return _data; }
  uint64_t phyAddr() const { return _phy; }
  // Bytes of all planes (stride x height x 3/2 for NV12, x 3 for RGB).
  virtual size_t bytes() const = 0;
  const std::shared_ptr<MmzMemory>& memory() const { return _memory; }
  void flush() const;

  // Loads a file into the image. ".jpg"/".jpeg" files are decoded with libjpeg-turbo
  // and the image takes the picture's size (an NV12 image drops an odd last row or
  // column), in fresh media memory when the size changes. Any other name is read as
  // raw planes of this image's format without row padding, and must hold exactly
  // width x height pixels. `flags` is reserved and must be 0. Returns 0 on success;
  // on failure the image is left as it was.
  virtual int load(const std::string& path, int flags) = 0;
  // Saves the image: ".jpg"/".jpeg" as a JPEG file (quality 95), else raw planes
  // without row padding. Returns 0 on success.
  virtual int save(const std::string& path) const = 0;

  virtual int resize(const ImageBase& src, int interp, int keepAspect) = 0;
  virtual int crop_resize(const ImageBase& src, const std::vector<float>& roi,
                          const std::shared_ptr<MmzBlob>& scratch, uint8_t fillR, uint8_t fillG,
                          uint8_t fillB, int interp, int keepAspect) = 0;

 protected:
  ImageBase() = default;
  int _width = 0;
  int _height = 0;
  int _stride = 0;
  uint8_t* _data = nullptr;
  uint64_t _phy = 0;
  std::shared_ptr<MmzMemory> _memory;
};

// Fresh images of the given size, zero-filled (an all-zero NV12 image is dark green), or
// placed at the start of `blob` when it is given (its bytes are used as they are). A
// negative size, an odd NV12 width or height, or a blob too small is refused: the
// result is null and the reason logged. A 0 x 0 image holds no memory until load.
std::shared_ptr<ImageBase> produce_mmz_ImageYuv420sp(int width, int height,
                                                     const std::shared_ptr<MmzBlob>& blob);
std::shared_ptr<ImageBase> produce_mmz_ImageRgb(int width, int height,
                                                const std::shared_ptr<MmzBlob>& blob);

// Row length in bytes of an image `width` pixels wide.
int image_stride_for(int width);

struct Yuv8 {
  uint8_t y, u, v;
};
// BT.601 studio-range conversion of one colour, as libyuv's RGB to I420 converters do.
Yuv8 rgb_to_yuv601(uint8_t r, uint8_t g, uint8_t b);
