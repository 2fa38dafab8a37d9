// NV12 and planar RGB images in media memory, scaled with libyuv, coded with
// libjpeg-turbo.

#include <turbojpeg.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <vector>

#include <glog/logging.h>
#include <libyuv.h>

#include "IntCast.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzBlob.h"
#include "platform/util/filebuffer.h"

namespace {

// One plane of an image: `cols` samples of `bpp` bytes a row (UV pairs count as one
// sample of 2 bytes), `rows` rows, at `offset` from the image's data.
struct Plane {
  // Counted in bytes with the padded stride, so the UV plane of a 100 x 50 NV12 image starts at
  // 112 * 50 = 5600, not at 5000.
  size_t offset;
  int cols;
  int rows;
  int bpp;
};

// Only `s` is lowered before the comparison, so `suffix` must itself be given in lower case; with
// ".jpg", the names "A.JPG" and "a.jpg" both match.
bool ends_with_ci(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

bool is_jpeg_name(const std::string& path) { return ends_with_ci(path, ".jpg") || ends_with_ci(path, ".jpeg"); }

// The whole file; false, with the reason in `why`, when it cannot be read: a missing file,
// anything but a regular file (a folder, a FIFO, a device), a file larger than the media pool
// (filebuffer::kMaxReadBytes), an I/O error.
bool read_file(const std::string& path, std::vector<unsigned char>* out, std::string* why) {
  try {
    const std::string bytes = filebuffer::read(path);
    out->assign(bytes.begin(), bytes.end());
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

// Writes a temporary file beside the path and renames it over the path: a reader sees the
// old file or the whole new one, and a failed write leaves the old file as it was and no
// temporary file.
bool write_file(const std::string& path, const unsigned char* data, size_t n) {
  try {
    filebuffer::write(path, std::string(reinterpret_cast<const char*>(data), n), true);
    return true;
  } catch (const std::exception& e) {
    LOG(ERROR) << e.what();
    return false;
  }
}

// Success is reported through `ok` because the value returned for an unknown code, kFilterNone, is
// also the proper answer for nearest neighbour.
libyuv::FilterMode filter_of(int interp, bool* ok) {
  *ok = true;
  switch (interp) {
    case IMAGE_INTERP_BILINEAR:
      return libyuv::kFilterBilinear;
    case IMAGE_INTERP_NEAREST:
      return libyuv::kFilterNone;
    case IMAGE_INTERP_BOX:
      return libyuv::kFilterBox;
    default:
      *ok = false;
      return libyuv::kFilterNone;
  }
}

// Integer rectangle [x0, x1) x [y0, y1).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
  // Clipping can leave an edge pair reversed as well as equal, so a negative width or height
  // counts as empty too.
  bool empty() const { return w() <= 0 || h() <= 0; }
};

class MmzImage : public ImageBase {
 public:
  MmzImage(ImageFormat fmt, int width, int height, std::shared_ptr<MmzMemory> mem) : _fmt(fmt) {
    attach(width, height, std::move(mem));
  }

  ImageFormat format() const override { return _fmt; }

  size_t bytes() const override { return bytes_for(_fmt, _height, _stride); }

  // Static, so that a block can be sized before its image exists. A 100 x 50 image has a stride of
  // 112 and a plane of 5600 bytes: 8400 bytes as NV12, 16800 as planar RGB.
  static size_t bytes_for(ImageFormat fmt, int height, int stride) {
    const size_t plane = static_cast<size_t>(height) * static_cast<size_t>(stride);
    return fmt == ImageFormat::NV12 ? plane + plane / 2 : plane * 3;
  }

  // Layout of the pixels for the raw file code and crop_resize, worked out anew from the current
  // size. A 100 x 50 NV12 image gives Y as 100 x 50 samples at 0 and UV as 50 x 25 pairs at 5600.
  std::vector<Plane> planes() const {
    const size_t plane = static_cast<size_t>(_height) * static_cast<size_t>(_stride);
    if (_fmt == ImageFormat::NV12) return {{0, _width, _height, 1}, {plane, _width / 2, _height / 2, 2}};
    return {{0, _width, _height, 1}, {plane, _width, _height, 1}, {2 * plane, _width, _height, 1}};
  }

  // Fill colour per plane (for NV12 the UV plane's two bytes).
  std::vector<std::pair<uint8_t, uint8_t>> fill_values(uint8_t r, uint8_t g, uint8_t b) const {
    if (_fmt == ImageFormat::NV12) {
      const Yuv8 c = rgb_to_yuv601(r, g, b);
      // The pair is in memory order, U before V, since crop_resize writes first and second to
      // consecutive bytes.
      return {{c.y, c.y}, {c.u, c.v}};
    }
    return {{r, r}, {g, g}, {b, b}};
  }

  int load(const std::string& path, int flags) override {
    if (flags != 0) {
      LOG(ERROR) << "image load " << path << ": flags " << flags << " not supported";
      return -1;
    }
    return is_jpeg_name(path) ? load_jpeg(path) : load_raw(path);
  }

  int save(const std::string& path) const override {
    if (_width <= 0 || _height <= 0) {
      LOG(ERROR) << "image save " << path << ": empty image";
      return -1;
    }
    return is_jpeg_name(path) ? save_jpeg(path) : save_raw(path);
  }

  int resize(const ImageBase& src, int interp, int keepAspect) override {
    // The window is the whole source and the fill black. Without a scratch blob, a source sharing
    // this image's memory is staged in a temporary block.
    return crop_resize(src, {0.f, 0.f, 1.f, 1.f}, nullptr, 0, 0, 0, interp, keepAspect);
  }

  int crop_resize(const ImageBase& src, const std::vector<float>& roi, const std::shared_ptr<MmzBlob>& scratch,
                  uint8_t fillR, uint8_t fillG, uint8_t fillB, int interp, int keepAspect) override;

 private:
  // Sets size, stride, block and both addresses together, because the plane offsets are derived
  // from them and must fit the block held. The pixels start at the first byte of the block, even
  // if the block is larger than needed. Without a block both addresses are zero.
  void attach(int width, int height, std::shared_ptr<MmzMemory> mem) {
    _width = width;
    _height = height;
    _stride = image_stride_for(width);
    _memory = std::move(mem);
    _data = _memory ? _memory->data() : nullptr;
    _phy = _memory ? _memory->phyAddr() : 0;
  }

  bool has_pixels() const { return _width > 0 && _height > 0 && _data != nullptr; }

  int load_raw(const std::string& path);
  int save_raw(const std::string& path) const;
  int load_jpeg(const std::string& path);
  int save_jpeg(const std::string& path) const;

  ImageFormat _fmt;
};

// The image keeps its size here, so the file has to match it. A 100 x 50 NV12 image takes 5000 +
// 2500 = 7500 bytes, less than its 8400 in memory because the file has no row padding.
int MmzImage::load_raw(const std::string& path) {
  std::vector<unsigned char> file;
  std::string why;
  if (!read_file(path, &file, &why)) {
    LOG(ERROR) << "image load: cannot read " << path << " (" << why << ")";
    return -1;
  }
  size_t need = 0;
  for (const Plane& p : planes()) need += static_cast<size_t>(p.cols) * p.bpp * p.rows;
  // Tested before the first plane is copied, so a file of the wrong size leaves the pixels
  // untouched.
  if (!has_pixels() || file.size() != need) {
    LOG(ERROR) << "image load " << path << ": " << file.size() << " bytes, the " << _width << "x" << _height
               << " image takes " << need;
    return -1;
  }
  const unsigned char* in = file.data();
  for (const Plane& p : planes()) {
    const int rowBytes = p.cols * p.bpp;
    // The two strides differ: rows are packed in the file and padded in memory. The padding bytes
    // keep their old content.
    libyuv::CopyPlane(in, rowBytes, _data + p.offset, _stride, rowBytes, p.rows);
    in += static_cast<size_t>(rowBytes) * p.rows;
  }
  flush();
  return 0;
}

// Relies on save() having refused an empty image, as `_data` is read without a check.
int MmzImage::save_raw(const std::string& path) const {
  std::vector<unsigned char> out;
  for (const Plane& p : planes()) {
    const int rowBytes = p.cols * p.bpp;
    for (int r = 0; r < p.rows; ++r) {
      const uint8_t* row = _data + p.offset + static_cast<size_t>(r) * _stride;
      out.insert(out.end(), row, row + rowBytes);
    }
  }
  if (!write_file(path, out.data(), out.size())) {
    LOG(ERROR) << "image save: cannot write " << path;
    return -1;
  }
  return 0;
}

// Decodes into an ordinary buffer first and touches the image only once the whole picture is
// there, which is what keeps the old image intact on failure.
int MmzImage::load_jpeg(const std::string& path) {
  std::vector<unsigned char> file;
  std::string why;
  if (!read_file(path, &file, &why)) {
    LOG(ERROR) << "image load: cannot read " << path << " (" << why << ")";
    return -1;
  }
  if (file.empty()) {
    LOG(ERROR) << "image load " << path << ": the file is empty";
    return -1;
  }
  tjhandle tj = tjInitDecompress();
  if (!tj) return -1;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  std::vector<unsigned char> rgb;
  int rc = tjDecompressHeader3(tj, file.data(), static_cast<unsigned long>(file.size()), &w, &h, &subsamp,
                               &colorspace);
  // The product is taken in 64 bits so it cannot overflow before the comparison. The limit of 2^26
  // pixels admits 8192 x 8192 exactly and keeps the RGB buffer at or below 201326592 bytes.
  if (rc == 0 && w > 0 && h > 0 && static_cast<int64_t>(w) * h <= (int64_t(1) << 26)) {
    rgb.resize(static_cast<size_t>(w) * h * 3);
    rc = tjDecompress2(tj, file.data(), static_cast<unsigned long>(file.size()), rgb.data(), w, w * 3, h, TJPF_RGB,
                       TJFLAG_ACCURATEDCT);
  } else {
    rc = -1;
  }
  if (rc != 0) {
    // The error text must be fetched before tjDestroy, because it is held by the handle.
    LOG(ERROR) << "image load " << path << ": not a decodable JPEG (" << tjGetErrorStr2(tj) << ")";
    tjDestroy(tj);
    return -1;
  }
  tjDestroy(tj);

  int iw = w, ih = h;
  if (_fmt == ImageFormat::NV12) {
    // Clearing the lowest bit rounds down to an even number: 641 becomes 640, and 1 becomes 0,
    // which the next test refuses.
    iw &= ~1;
    ih &= ~1;
    if (iw == 0 || ih == 0) {
      LOG(ERROR) << "image load " << path << ": " << w << "x" << h << " is too small for NV12";
      return -1;
    }
  }
  // With an unchanged size the pixels go into the present block, so others sharing it see the new
  // picture. Otherwise the image moves to a new block, and a blob it was placed in keeps the old
  // pixels.
  if (iw != _width || ih != _height || !_memory) {
    attach(iw, ih, std::make_shared<MmzMemory>(bytes_for(_fmt, ih, image_stride_for(iw))));
  }
  if (_fmt == ImageFormat::NV12) {
    // RAW is libyuv's name for bytes in R, G, B order.
    std::vector<uint8_t> u(static_cast<size_t>(iw / 2) * (ih / 2)), v(u.size());
    // The source stride stays w * 3, the decoded width, even when iw is one less; that is how a
    // dropped last column is skipped. U and V come out as separate planes and need the merge below
    // to become interleaved.
    libyuv::RAWToI420(rgb.data(), w * 3, _data, _stride, u.data(), iw / 2, v.data(), iw / 2, iw, ih);
    libyuv::MergeUVPlane(u.data(), iw / 2, v.data(), iw / 2, _data + static_cast<size_t>(_height) * _stride,
                         _stride, iw / 2, ih / 2);
  } else {
    // `_height` equals ih by now, either through attach or because the size already matched.
    const size_t plane = static_cast<size_t>(_height) * _stride;
    libyuv::SplitRGBPlane(rgb.data(), w * 3, _data, _stride, _data + plane, _stride, _data + 2 * plane, _stride, iw,
                          ih);
  }
  flush();
  return 0;
}

// Converts to packed R, G, B rows without padding first, so both formats share one call to the
// encoder.
int MmzImage::save_jpeg(const std::string& path) const {
  std::vector<uint8_t> rgb(static_cast<size_t>(_width) * _height * 3);
  if (_fmt == ImageFormat::NV12) {
    libyuv::NV12ToRAW(_data, _stride, _data + static_cast<size_t>(_height) * _stride, _stride, rgb.data(),
                      _width * 3, _width, _height);
  } else {
    const size_t plane = static_cast<size_t>(_height) * _stride;
    libyuv::MergeRGBPlane(_data, _stride, _data + plane, _stride, _data + 2 * plane, _stride, rgb.data(),
                          _width * 3, _width, _height);
  }
  tjhandle tj = tjInitCompress();
  if (!tj) return -1;
  // A null pointer with size 0 makes TurboJPEG allocate the output itself. That buffer has to go
  // back through tjFree, which also accepts null after a failed compression.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, rgb.data(), _width, _width * 3, _height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 95,
                             TJFLAG_ACCURATEDCT);
  int result = 0;
  if (rc != 0) {
    LOG(ERROR) << "image save " << path << ": " << tjGetErrorStr2(tj);
    result = -1;
  } else if (!write_file(path, jpeg, size)) {
    LOG(ERROR) << "image save: cannot write " << path;
    result = -1;
  }
  tjFree(jpeg);
  tjDestroy(tj);
  return result;
}

// Half-open ranges, so neighbours that only touch do not overlap: [0, 16) and [16, 32) give false.
bool overlaps(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) { return a < b + nb && b < a + na; }

// Refusals come before the first write, so they leave this image as it was. After that the window
// is placed in the destination, a shared source is staged, and each plane is filled and then
// partly or wholly overwritten by the scaled window.
int MmzImage::crop_resize(const ImageBase& srcBase, const std::vector<float>& roi,
                          const std::shared_ptr<MmzBlob>& scratch, uint8_t fillR, uint8_t fillG, uint8_t fillB,
                          int interp, int keepAspect) {
  bool filterOk = false;
  const libyuv::FilterMode filter = filter_of(interp, &filterOk);
  if (!filterOk || (keepAspect != 0 && keepAspect != 1)) {
    LOG(ERROR) << "crop_resize: interpolation " << interp << " / aspect mode " << keepAspect << " not supported";
    return -1;
  }
  // The cast gives access to the source's planes and stride. Equal formats also guarantee that the
  // two plane lists used below have the same length and sample sizes.
  const auto* srcImage = dynamic_cast<const MmzImage*>(&srcBase);
  if (srcImage == nullptr || srcBase.format() != _fmt) {
    LOG(ERROR) << "crop_resize: the source is not a media-memory image of the same format";
    return -1;
  }
  const MmzImage& src = *srcImage;
  if (!has_pixels() || !src.has_pixels()) {
    LOG(ERROR) << "crop_resize: empty image (source " << src._width << "x" << src._height << ", destination "
               << _width << "x" << _height << ")";
    return -1;
  }
  if (roi.size() != 4) {
    LOG(ERROR) << "crop_resize: the window needs 4 values, got " << roi.size();
    return -1;
  }
  // The window in source pixels, in double so that large factors stay exact enough.
  const double Ws = src._width, Hs = src._height;
  // Values below 0 or above 1 are allowed. For a 640 pixel wide source, left -0.5 and right 0.5
  // give a window from -320 to 320, half of it outside.
  const double x0 = double(roi[0]) * Ws, y0 = double(roi[1]) * Hs;
  const double x1 = double(roi[2]) * Ws, y1 = double(roi[3]) * Hs;
  // Infinities and NaN are rejected here, before the edges are used in divisions and integer
  // conversions. The strict order of the edges keeps the later divisors above zero.
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1)) || !(x1 > x0) ||
      !(y1 > y0)) {
    LOG(ERROR) << "crop_resize: empty or invalid window (" << roi[0] << ", " << roi[1] << ", " << roi[2] << ", "
               << roi[3] << ")";
    return -1;
  }
  const bool nv12 = _fmt == ImageFormat::NV12;

  // Where the window lands in this image (luma pixels).
  double tx0 = 0, ty0 = 0, tx1 = _width, ty1 = _height;
  if (keepAspect == 1) {
    // The smaller factor makes the window fit both ways. A 1920 x 1080 window in a 640 x 640 image
    // gives min(0.333, 0.593) = 0.333, so it covers 640 x 360 and lands in rows 140 to 500.
    const double s = std::min(_width / (x1 - x0), _height / (y1 - y0));
    const double tw = (x1 - x0) * s, th = (y1 - y0) * s;
    tx0 = (_width - tw) / 2;
    ty0 = (_height - th) / 2;
    tx1 = tx0 + tw;
    ty1 = ty0 + th;
  }

  // A source that shares memory with this image is copied aside first.
  const uint8_t* srcData = src._data;
  std::shared_ptr<MmzMemory> staging;
  // Needed because the fill below overwrites the destination before the source is read. This
  // happens when an image is its own source or when two images are placed in the same blob.
  if (overlaps(srcData, src.bytes(), _data, bytes())) {
    uint8_t* stage = nullptr;
    // The caller's blob spares an allocation, but serves only if it holds the whole source and
    // lies clear of the destination; otherwise the fill would wipe the staged copy.
    if (scratch && scratch->bytes() >= src.bytes() && !overlaps(scratch->data(), scratch->bytes(), _data, bytes())) {
      stage = scratch->data();
    } else {
      staging = std::make_shared<MmzMemory>(src.bytes());
      stage = staging->data();
    }
    // All planes are copied with their padding, so the source's offsets and stride remain valid
    // for the copy.
    std::memcpy(stage, srcData, src.bytes());
    srcData = stage;
  }

  // Each plane in its own resolution: fill it, then scale the part of the window that
  // lies inside the source onto the matching part of the plane.
  const auto fills = fill_values(fillR, fillG, fillB);
  const auto sp = src.planes();
  const auto dp = planes();
  for (size_t i = 0; i < dp.size(); ++i) {
    // Window and target are held in luma pixels; the UV plane has half as many samples each way,
    // so a luma window from 100 to 300 is 50 to 150 there.
    const int div = (nv12 && i == 1) ? 2 : 1;
    const int bpp = dp[i].bpp;
    uint8_t* base = _data + dp[i].offset;
    if (bpp == 1) {
      // The whole plane gets the fill colour, not just the margins, so whatever the scaling leaves
      // uncovered is already right.
      libyuv::SetPlane(base, _stride, dp[i].cols, dp[i].rows, fills[i].first);
    } else {
      for (int r = 0; r < dp[i].rows; ++r) {
        uint8_t* row = base + static_cast<size_t>(r) * _stride;
        for (int c = 0; c < dp[i].cols; ++c) {
          row[2 * c] = fills[i].first;
          row[2 * c + 1] = fills[i].second;
        }
      }
    }
    const double pw = sp[i].cols, ph = sp[i].rows;
    const double wx0 = x0 / div, wy0 = y0 / div, wx1 = x1 / div, wy1 = y1 / div;
    const double px0 = tx0 / div, py0 = ty0 / div;
    // The scale factors need no halving for UV, since target and window shrink by the same
    // divisor.
    const double sx = (tx1 - tx0) / (x1 - x0), sy = (ty1 - ty0) / (y1 - y0);
    Rect in;
    // Saturating: a window far outside the source has an edge beyond the int range.
    in.x0 = std::max(0, intcast::truncToInt(std::floor(std::max(wx0, 0.0))));
    in.y0 = std::max(0, intcast::truncToInt(std::floor(std::max(wy0, 0.0))));
    // Floor on the near edges and ceil on the far ones take in partly covered samples: a window
    // from 10.4 to 20.2 reads samples 10 up to, but not including, 21. Clipping to the plane keeps
    // the read inside the source.
    in.x1 = std::min(sp[i].cols, intcast::truncToInt(std::ceil(std::min(wx1, pw))));
    in.y1 = std::min(sp[i].rows, intcast::truncToInt(std::ceil(std::min(wy1, ph))));
    // The window misses the source altogether, so this plane stays in the fill colour.
    if (in.empty()) continue;
    Rect out;
    // Maps the clipped edges with the same factor as the window. With a window from -320 to 320 in
    // a 640 pixel wide image, source edge 0 lands on 320 and edge 320 on 640, leaving the left
    // half filled. The clamp catches edges that the widening to whole samples pushed out: from
    // 10.4 to 20.2 scaled by 10, they land on -4 and 106 and become 0 and 98.
    out.x0 = std::clamp(static_cast<int>(std::lround(px0 + (in.x0 - wx0) * sx)), 0, dp[i].cols);
    out.y0 = std::clamp(static_cast<int>(std::lround(py0 + (in.y0 - wy0) * sy)), 0, dp[i].rows);
    out.x1 = std::clamp(static_cast<int>(std::lround(px0 + (in.x1 - wx0) * sx)), 0, dp[i].cols);
    out.y1 = std::clamp(static_cast<int>(std::lround(py0 + (in.y1 - wy0) * sy)), 0, dp[i].rows);
    // A very narrow part can round to no destination samples at all; the fill then stands.
    if (out.empty()) continue;
    const uint8_t* from = srcData + sp[i].offset + static_cast<size_t>(in.y0) * src._stride +
                          static_cast<size_t>(in.x0) * bpp;
    uint8_t* to = base + static_cast<size_t>(out.y0) * _stride + static_cast<size_t>(out.x0) * bpp;
    if (bpp == 1) {
      libyuv::ScalePlane(from, src._stride, in.w(), in.h(), to, _stride, out.w(), out.h(), filter);
    } else {
      // Widths count UV pairs here, so U is interpolated with U and V with V.
      libyuv::UVScale(from, src._stride, in.w(), in.h(), to, _stride, out.w(), out.h(), filter);
    }
  }
  flush();
  return 0;
}

std::shared_ptr<ImageBase> produce_image(ImageFormat fmt, int width, int height, const std::shared_ptr<MmzBlob>& blob) {
  const char* kind = fmt == ImageFormat::NV12 ? "NV12" : "RGB";
  // 0 x 0 passes, as an image waiting for load, while a size with just one zero side, such as 0 x
  // 480, is refused.
  if (width < 0 || height < 0 || width > 16384 || height > 16384 || (width == 0) != (height == 0)) {
    LOG(ERROR) << "cannot make a " << width << "x" << height << " " << kind << " image";
    return nullptr;
  }
  if (fmt == ImageFormat::NV12 && (width % 2 != 0 || height % 2 != 0)) {
    LOG(ERROR) << "cannot make a " << width << "x" << height << " NV12 image: width and height must be even";
    return nullptr;
  }
  std::shared_ptr<MmzMemory> mem;
  if (width > 0) {
    // Includes the row padding, so a blob sized as exactly width x height samples can be too small
    // when the width is not a multiple of 16.
    const size_t need = MmzImage::bytes_for(fmt, height, image_stride_for(width));
    if (blob) {
      if (blob->bytes() < need) {
        LOG(ERROR) << "cannot place a " << width << "x" << height << " " << kind << " image (" << need
                   << " bytes) in a blob of " << blob->bytes() << " bytes";
        return nullptr;
      }
      // Shares ownership of the block, so the pixels outlive the blob object, and images placed in
      // one blob overlap from their first byte.
      mem = blob->memory();
    } else {
      mem = std::make_shared<MmzMemory>(need);
    }
  }
  return std::make_shared<MmzImage>(fmt, width, height, std::move(mem));
}

}  // namespace

void ImageBase::flush() const {
  if (_memory) _memory->flush();
}

int image_stride_for(int width) {
  // Rounds up to the next multiple: 100 gives 112, and 1920 stays 1920.
  return width <= 0 ? 0 : (width + kImageStrideAlign - 1) / kImageStrideAlign * kImageStrideAlign;
}

// Fixed-point arithmetic in 1/256 steps. The constants add the offset plus one half for rounding:
// 0x1080 is 16.5 * 256 and 0x8080 is 128.5 * 256. White gives (220 * 255 + 4224) >> 8 = 235 with U
// and V at 128; red gives 82, 90, 240. The sums stay positive for all inputs, so the shift and the
// cast lose nothing.
Yuv8 rgb_to_yuv601(uint8_t r, uint8_t g, uint8_t b) {
  const int R = r, G = g, B = b;
  Yuv8 c;
  c.y = static_cast<uint8_t>((66 * R + 129 * G + 25 * B + 0x1080) >> 8);
  c.u = static_cast<uint8_t>((112 * B - 74 * G - 38 * R + 0x8080) >> 8);
  c.v = static_cast<uint8_t>((112 * R - 94 * G - 18 * B + 0x8080) >> 8);
  return c;
}

std::shared_ptr<ImageBase> produce_mmz_ImageYuv420sp(int width, int height, const std::shared_ptr<MmzBlob>& blob) {
  return produce_image(ImageFormat::NV12, width, height, blob);
}

std::shared_ptr<ImageBase> produce_mmz_ImageRgb(int width, int height, const std::shared_ptr<MmzBlob>& blob) {
  return produce_image(ImageFormat::RGB_PLANAR, width, height, blob);
}
