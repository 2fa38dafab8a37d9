/*
 * Serves network frames with the library's models: it checks a frame against the model's input
 * size, copies it into media memory, runs the model and sends back its output behind a rewritten
 * header. handle_model_frame reads the header and picks a handler by the entry's family; the
 * handlers share the steps for input, timed call and reply. Buffers live in a ModelState, are made
 * when first needed and are reused for later frames, so a state belongs to one model entry. A
 * frame that is refused, or whose model or scaler call fails, gets a log line and no reply.
 */
#include "tools/common/ModelHandlers.h"

#include <glog/logging.h>

#include <chrono>
#include <algorithm>
#include <cstring>

#include "platform/log/LogRate.h"
#include "platform/media/MiSys.h"
#include "platform/media/MmzMemory.h"
#include "tools/common/Divp.h"
#include "tools/common/FrameChecks.h"

// Buffers one model needs between frames. They are sized when first made and not resized
// afterwards, so a state must not be passed from one entry to another with larger outputs.
struct ModelState {
  std::shared_ptr<ImageBase> pImageSrcResized;
  // Output buffers in media memory (the library finds planes there by their addresses).
  std::shared_ptr<MmzMemory> pMaskOutput, pRGBAOutput, pGFOutput, pMmzBuffer;
  int ow = 0, oh = 0;  // blur: the RGBA output's size
  // gf_scaled
  std::shared_ptr<MmzMemory> pMmzBuffer_A0A1RA_s, pMmzBuffer_B0B1RA_s, pMmzBuffer_A0A1RA_o, pMmzBuffer_B0B1RA_o;
  // Ordinary memory in which the scaled coefficients are sorted back into planes before the reply
  // is filled.
  std::shared_ptr<BufferRaw> pOutBuffer;
};

// The struct's members are defined only here, so code elsewhere gets a state through this function
// and passes it on unopened.
std::shared_ptr<ModelState> make_model_state() { return std::make_shared<ModelState>(); }

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void log_elapsed(const FrameHeader& h, Clock::time_point t0) {
  LOG_PEER_CAUSED("lines of frame timings", WARNING) << "Frame " << h.index << ": elapsed " << ms_since(t0) << " ms.";
}

// The model call of one frame, timed ("Frame <index>: elapsed <ms> ms."); false (logged)
// when it fails.
template <typename Call>
bool timed_call(const FrameHeader& h, Call&& call) {
  // The time is logged before the result is looked at, so a failed call leaves a timing line as
  // well as its error line.
  const auto t0 = Clock::now();
  const int rc = call();
  log_elapsed(h, t0);
  if (rc != 0)
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "the model call failed (" << rc << "), no reply";
  return rc == 0;
}

// Sends the reply: the request's header with width, height, stride = width and len
// rewritten, then the `len` payload bytes that `fill` writes.
template <typename Fill>
void send_reply(SocketHelper& out, const FrameHeader& h, int width, int height, size_t len, Fill&& fill) {
  // The header is already in place and the reply's size already set when fill runs, so fill has to
  // write exactly len bytes. The pointer it gets is just past the header.
  auto reply = frame_reply(h, uint32_t(width), uint32_t(height), uint32_t(width), len);
  fill(reinterpret_cast<uint8_t*>(reply->data()) + kFrameHeaderBytes);
  out.send(reply);
}

VismatPlaneImage plane(const MmzMemory& m, uint32_t stride, int height, int width) {
  VismatPlaneImage p{};
  p.u32VirAddr = m.virAddr32();
  // Output records carry the virtual address alone; handle_abgr fills its input record by hand
  // because that one also needs the physical address.
  p.u64PhyAddr = 0;
  p.u32Stride = stride;
  p.u16Height = uint16_t(height);
  p.u16Width = uint16_t(width);
  return p;
}

// The byte count matters on the first call only. Later calls return the existing block whatever
// they ask for, so a caller must pass the same size for the life of the state.
std::shared_ptr<MmzMemory> mmz_once(std::shared_ptr<MmzMemory>& m, size_t bytes) {
  if (!m) m = std::make_shared<MmzMemory>(bytes);
  return m;
}

// The network size, from the model's own query.
void network_size(const ModelEntry& entry, int& ih, int& iw) {
  // Zeroed first, so a query that writes nothing leaves 0 x 0, a size that no frame with real
  // dimensions matches.
  ih = iw = 0;
  entry.dim(&ih, &iw);
}

// The RGBA output's size: for the blur models their second output's (the network's when
// they report one output), else the network's.
void rgba_size(const ModelEntry& entry, int ih, int iw, int& oh, int& ow) {
  // The network's size is the answer unless a blur model reports exactly two outputs, in which
  // case the second one's size replaces it.
  oh = ih;
  ow = iw;
  if (entry.family != ModelFamily::Blur) return;
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num = 0;
  entry.blurQuery(pmod, &num);
  if (num == 2) {
    oh = int(mod[1].u32Height);
    ow = int(mod[1].u32Width);
  }
}

// Mask bytes, then bytes 1..3 of each RGBA pixel.
void pack_mask_rgb(uint8_t* dst, const MmzMemory& mask, size_t maskBytes, const MmzMemory& rgba, size_t pixels) {
  // The mask goes first and the colours follow directly, without padding. Byte 0 of each pixel is
  // dropped, so two pixels (8 bytes) give source bytes 1, 2, 3, 5, 6, 7. The target needs
  // maskBytes + 3 x pixels bytes.
  std::memcpy(dst, mask.data(), maskBytes);
  dst += maskBytes;
  const uint8_t* p = rgba.data();
  for (size_t i = 0; i < pixels; ++i, p += 4, dst += 3) {
    dst[0] = p[1];
    dst[1] = p[2];
    dst[2] = p[3];
  }
}

bool check_network_size(const FrameHeader& h, int ih, int iw) {
  // Compared in 64 bits because the header's field is unsigned: 4294967295 squeezed into an int
  // would turn into -1 instead of staying an impossible width.
  if (int64_t(h.width) != iw) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: width == iwidth " << "width invalid: width = " << h.width
        << ", while network width = " << iw;
    return false;
  }
  if (int64_t(h.height) != ih) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: height == iheight " << "height invalid: height = " << h.height
        << ", while network height = " << ih;
    return false;
  }
  return true;
}

// The frame, checked against the network size, in the tool's image; null when refused.
ImageBase* nv12_input(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h,
                      int& ih, int& iw) {
  // The size is queried again for each frame, and the caller gets it back through ih and iw to lay
  // out its outputs.
  network_size(entry, ih, iw);
  return nv12_frame_into_image(frame, h, ih, iw, s.pImageSrcResized);
}

// Mask 2ih x 2iw and RGBA: the mask-with-RGB models (invoked with 100) and the blur models
// (RGBA of their output's size, invoked without).
void handle_mask_rgb(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h,
                     SocketHelper& out) {
  int ih, iw;
  ImageBase* img = nv12_input(entry, s, frame, h, ih, iw);
  if (!img) return;
  // A missing mask buffer marks the state's first accepted frame. The RGBA size is asked for once,
  // here, and kept in oh and ow for later frames, so both buffers and both sizes must be set
  // together.
  if (!s.pMaskOutput) {
    rgba_size(entry, ih, iw, s.oh, s.ow);
    // 4 x ih x iw is the area of a mask doubled in both directions: for 144 x 256 it is 288 x 512
    // = 147456 bytes.
    s.pMaskOutput = std::make_shared<MmzMemory>(size_t(4) * ih * iw);
    // A blur model may report an output of 0 x 0; the lower bound keeps the request at one byte
    // instead of none.
    s.pRGBAOutput = std::make_shared<MmzMemory>(std::max<size_t>(1, size_t(4) * s.oh * s.ow));
  }
  const size_t n = size_t(ih) * iw, on = size_t(s.oh) * s.ow;
  VismatPlaneImage mask = plane(*s.pMaskOutput, uint32_t(2 * iw), 2 * ih, 2 * iw);
  VismatPlaneImage rgba = plane(*s.pRGBAOutput, uint32_t(4 * s.ow), s.oh, s.ow);
  const VismatImageInput in = vismat_input_of(*img);
  const bool blur = entry.family == ModelFamily::Blur;
  const bool called = timed_call(h, [&] {
    // The two kinds of model differ only in this call; buffers, records and reply are the same.
    return blur ? entry.blurInvoke(in, &mask, &rgba) : entry.rgbaInvoke(in, 100, &mask, &rgba);
  });
  if (!called) return;
  // The reply's header names the network size although the mask is twice as large each way, so a
  // receiver must work out the layout from len. With 144 x 256 for the network and the RGBA
  // output, len is 147456 + 110592 = 258048.
  send_reply(out, h, iw, ih, 4 * n + 3 * on,
             [&](uint8_t* p) { pack_mask_rgb(p, *s.pMaskOutput, 4 * n, *s.pRGBAOutput, on); });
}

// Mask ih x iw: `call` runs the model on the mask record.
template <typename Call>
void answer_mask(ModelState& s, const FrameHeader& h, int ih, int iw, Call&& call, SocketHelper& out) {
  // Common end of handle_mask and handle_abgr, which differ in how they prepare the input. The
  // mask has one byte per pixel and packed rows, so it is copied into the reply as it lies.
  const size_t n = size_t(ih) * iw;
  mmz_once(s.pMaskOutput, n);
  VismatPlaneImage mask = plane(*s.pMaskOutput, uint32_t(iw), ih, iw);
  if (!timed_call(h, [&] { return call(&mask); })) return;
  send_reply(out, h, iw, ih, n, [&](uint8_t* p) { std::memcpy(p, s.pMaskOutput->data(), n); });
}

void handle_mask(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h,
                 SocketHelper& out) {
  int ih, iw;
  ImageBase* img = nv12_input(entry, s, frame, h, ih, iw);
  if (!img) return;
  const VismatImageInput in = vismat_input_of(*img);
  answer_mask(s, h, ih, iw, [&](VismatPlaneImage* mask) { return orvi_vismat_mask_invoke(in, 100, 0, mask); }, out);
}

void handle_abgr(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h,
                 SocketHelper& out) {
  if (h.type != IMAGE_TYPE_ABGR) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: pheader->type == IMAGE_TYPE_ABGR " << " Only Support " << IMAGE_TYPE_ABGR
        << " while recv type = " << h.type;
    return;
  }
  // Multiplied in 64 bits, since a width of 1073741824 times 4 would wrap to 0 in 32 bits and
  // agree with a stride of 0.
  if (uint64_t(h.width) * 4 != h.stride) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: width * 4 == stride " << "width = " << h.width << " while stride = " << h.stride
        << ", stride must be equal with 4 * width";
    return;
  }
  if (uint64_t(h.len) != uint64_t(h.height) * h.stride) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: pheader->len == height * stride " << "len invalid: " << h.len;
    return;
  }
  int ih, iw;
  network_size(entry, ih, iw);
  // Together with the stride and length checks above, this pins len to 4 x ih x iw, exactly the
  // size of the buffer below. The copy relies on all of them, so they have to stay ahead of it.
  if (!check_network_size(h, ih, iw)) return;
  mmz_once(s.pMmzBuffer, size_t(4) * ih * iw);
  std::memcpy(s.pMmzBuffer->data(), frame.data() + kFrameHeaderBytes, h.len);
  // The CPU has just written the pixels, and the model is given their physical address too, so
  // they must leave the cache before the call.
  s.pMmzBuffer->flush();
  VismatPlaneImage in{};
  in.u32VirAddr = s.pMmzBuffer->virAddr32();
  in.u64PhyAddr = s.pMmzBuffer->phyAddr();
  in.u32Stride = uint32_t(4 * iw);
  in.u16Height = uint16_t(ih);
  in.u16Width = uint16_t(iw);
  answer_mask(s, h, ih, iw, [&](VismatPlaneImage* mask) { return orvi_vismat_mask_argb_invoke(in, 100, 0, mask); },
              out);
}

// The four coefficient planes of `planeH` x `planeW` at k x planeH x planeW of `m`.
VismatQuadImage quad(const MmzMemory& m, int planeH, int planeW) {
  // The planes follow each other without gaps, so plane k starts k x planeH x planeW bytes in. For
  // 144 x 256 the offsets are 0, 36864, 73728 and 110592.
  VismatQuadImage q{};
  for (int k = 0; k < 4; ++k) {
    q.u32VirAddr[k] = mmz_addr32(m.data() + size_t(k) * planeH * planeW);
    q.u32Stride[k] = uint32_t(planeW);
  }
  q.u16Height = uint16_t(planeH);
  q.u16Width = uint16_t(planeW);
  return q;
}

// The guided-filter model on the frame: four coefficient planes of `factor` times the
// network size, one after the other in pGFOutput. False when the frame is refused or the
// call fails.
bool gf_planes(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h, int factor,
               int& ih, int& iw) {
  ImageBase* img = nv12_input(entry, s, frame, h, ih, iw);
  if (!img) return false;
  // The factor applies to both sides, so 2 makes each plane four times as large: 288 x 512 for a
  // 144 x 256 network. The buffer is made once, so one state must keep to one factor.
  const int ph = factor * ih, pw = factor * iw;
  mmz_once(s.pGFOutput, size_t(4) * ph * pw);
  VismatQuadImage q = quad(*s.pGFOutput, ph, pw);
  const VismatImageInput in = vismat_input_of(*img);
  return timed_call(h, [&] { return entry.gfInvoke(in, 100, &q); });
}

void handle_gf(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h,
               SocketHelper& out) {
  int ih, iw;
  if (!gf_planes(entry, s, frame, h, 1, ih, iw)) return;
  const size_t bytes = size_t(4) * ih * iw;
  // The model's planes already lie in the reply's order, so one copy carries all four.
  send_reply(out, h, iw, ih, bytes, [&](uint8_t* p) { std::memcpy(p, s.pGFOutput->data(), bytes); });
}

void handle_gf_resized(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h,
                       SocketHelper& out) {
  int ih, iw;
  if (!gf_planes(entry, s, frame, h, 1, ih, iw)) return;
  // The scaler is handed physical addresses, so the planes are flushed before it reads them.
  s.pGFOutput->flush();

  const size_t n = size_t(ih) * iw;
  constexpr size_t kPsz = size_t(kGfOutW) * kGfOutH;
  // Made for this frame and freed when the handler returns.
  const auto resized = std::make_shared<MmzMemory>(4 * kPsz);
  const auto t0 = Clock::now();
  // Describes plane k of the model's output as an image of its own; dst_plane does the same for
  // the enlarged block, with kPsz bytes between planes instead of n.
  auto src_plane = [&](int k) {
    MiivePlane p;
    p.phyAddr = s.pGFOutput->phyAddr() + uint64_t(k) * n;
    p.virAddr = s.pGFOutput->data() + size_t(k) * n;
    p.width = iw;
    p.stride = iw;
    p.height = ih;
    return p;
  };
  auto dst_plane = [&](int k) {
    MiivePlane p;
    p.phyAddr = resized->phyAddr() + uint64_t(k) * kPsz;
    p.virAddr = resized->data() + size_t(k) * kPsz;
    p.width = kGfOutW;
    p.stride = kGfOutW;
    p.height = kGfOutH;
    return p;
  };
  // Four planes are covered by one single-plane and one three-plane call. If either fails, the
  // frame ends without a reply.
  if (miive_u8c1_resize(src_plane(0), dst_plane(0)) != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "IVE Resize (plane 0) failed, no reply";
    return;
  }
  const MiivePlane src3[3] = {src_plane(1), src_plane(2), src_plane(3)};
  const MiivePlane dst3[3] = {dst_plane(1), dst_plane(2), dst_plane(3)};
  if (miive_u8c3_resize(src3, dst3) != 0) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR) << "IVE Resize (planes 1 to 3) failed, no reply";
    return;
  }
  // Measured from before the first resize, so the figure covers both calls but not the model's own
  // time, which timed_call has logged.
  LOG_PEER_CAUSED("lines of frame timings", WARNING) << "IVE Resize (4 channels): " << ms_since(t0) << " ms.";
  send_reply(out, h, kGfOutW, kGfOutH, 4 * kPsz, [&](uint8_t* p) { std::memcpy(p, resized->data(), 4 * kPsz); });
}

void handle_gf_scaled(const ModelEntry& entry, ModelState& s, const BufferRaw& frame, const FrameHeader& h,
                      SocketHelper& out) {
  int ih, iw;
  if (!gf_planes(entry, s, frame, h, 2, ih, iw)) return;

  const size_t n4 = 4 * size_t(ih) * iw;  // pixels of one 2ih x 2iw plane
  constexpr int kW = kGfOutW, kH = kGfOutH;
  constexpr size_t kPsz = size_t(kW) * kH;
  // The scaler works on 4-byte pixels, so the four planes travel as two images with two
  // coefficients in each pixel. The _s blocks hold them at the model's size, the _o blocks at the
  // reply's.
  mmz_once(s.pMmzBuffer_A0A1RA_s, 4 * n4);
  mmz_once(s.pMmzBuffer_B0B1RA_s, 4 * n4);
  mmz_once(s.pMmzBuffer_A0A1RA_o, 4 * kPsz);
  mmz_once(s.pMmzBuffer_B0B1RA_o, 4 * kPsz);
  if (!s.pOutBuffer) {
    s.pOutBuffer = std::make_shared<BufferRaw>();
    s.pOutBuffer->setCapacity(uint32_t(4 * kPsz));
    s.pOutBuffer->setSize(uint32_t(4 * kPsz));
  }
  const uint8_t* planes = s.pGFOutput->data();
  uint8_t* a = s.pMmzBuffer_A0A1RA_s->data();
  uint8_t* b = s.pMmzBuffer_B0B1RA_s->data();
  // Weaves planes 0 and 1 into the first image and planes 2 and 3 into the second, filling the two
  // spare bytes with 255. Pixel 5 takes planes[5] into a[20] and planes[n4 + 5] into a[21].
  for (size_t i = 0; i < n4; ++i) {
    a[4 * i] = planes[i];
    a[4 * i + 1] = planes[n4 + i];
    a[4 * i + 2] = a[4 * i + 3] = 255;
    b[4 * i] = planes[2 * n4 + i];
    b[4 * i + 1] = planes[3 * n4 + i];
    b[4 * i + 2] = b[4 * i + 3] = 255;
  }
  // Both images were written by the CPU and are read by the scaler through physical addresses, so
  // they are flushed first.
  s.pMmzBuffer_A0A1RA_s->flush();
  s.pMmzBuffer_B0B1RA_s->flush();
  // A source row is 2 x iw pixels of 4 bytes, hence 8 x iw: 2048 bytes for iw = 256. The second
  // image is not tried once the first has failed.
  if (mi_divp_argb(s.pMmzBuffer_A0A1RA_s->phyAddr(), 8 * iw, 2 * ih, 2 * iw, 0, 0, 2 * iw, 2 * ih,
                   s.pMmzBuffer_A0A1RA_o->phyAddr(), 4 * kW, kH, kW) != MI_SUCCESS ||
      mi_divp_argb(s.pMmzBuffer_B0B1RA_s->phyAddr(), 8 * iw, 2 * ih, 2 * iw, 0, 0, 2 * iw, 2 * ih,
                   s.pMmzBuffer_B0B1RA_o->phyAddr(), 4 * kW, kH, kW) != MI_SUCCESS) {
    LOG_PEER_CAUSED("lines of failed model calls", ERROR)
        << "scaling the coefficients to " << kW << " x " << kH << " failed, no reply";
    return;
  }
  // The scaler wrote these blocks behind the CPU's cache, so the cache is dealt with before the
  // loop below reads them.
  s.pMmzBuffer_A0A1RA_o->flush();
  s.pMmzBuffer_B0B1RA_o->flush();
  const uint8_t* ao = s.pMmzBuffer_A0A1RA_o->data();
  const uint8_t* bo = s.pMmzBuffer_B0B1RA_o->data();
  uint8_t* o = reinterpret_cast<uint8_t*>(s.pOutBuffer->data());
  // Undoes the weaving at the new size: bytes 0 and 1 of each pixel go back to their planes, and
  // the 255 filler is left behind.
  for (size_t i = 0; i < kPsz; ++i) {
    o[i] = ao[4 * i];
    o[kPsz + i] = ao[4 * i + 1];
    o[2 * kPsz + i] = bo[4 * i];
    o[3 * kPsz + i] = bo[4 * i + 1];
  }
  send_reply(out, h, kW, kH, 4 * kPsz, [&](uint8_t* p) { std::memcpy(p, o, 4 * kPsz); });
}

}  // namespace

// Returns a pointer into the image the caller's shared_ptr holds, so it is valid only as long as
// that is kept. The image is made for the first frame that passes the header and size checks and
// is overwritten by each later accepted one.
ImageBase* nv12_frame_into_image(const BufferRaw& frame, const FrameHeader& h, int ih, int iw,
                                 std::shared_ptr<ImageBase>& image) {
  if (!check_nv12_header(h)) return nullptr;
  if (!check_network_size(h, ih, iw)) return nullptr;
  if (!image) {
    image = produce_mmz_ImageYuv420sp(iw, ih, nullptr);
    if (!image) return nullptr;
  }
  // The frame is copied in one piece, not row by row, so its rows must be spaced exactly like the
  // image's. If the image pads its rows, a packed frame is refused here instead of being stored
  // skewed.
  if (int64_t(image->stride()) != int64_t(h.stride)) {
    LOG_PEER_CAUSED("lines of refused frames", ERROR)
        << "Check failed: pImageSrcResized->stride() == stride " << " stride invalid: stride = " << h.stride
        << ", while imageResized stride = " << image->stride();
    return nullptr;
  }
  std::memcpy(image->data(), frame.data() + kFrameHeaderBytes, h.len);
  // Callers hand the image's physical address to the model or a scaler, so the copied bytes are
  // written out before it is returned.
  image->flush();
  return image.get();
}

VismatImageInput vismat_input_of(const ImageBase& img) {
  VismatImageInput in{};
  // The second plane starts after the rows with their padding: 144 rows of 256 bytes put it at
  // 36864, both for the virtual and for the physical address. The record only points into the
  // image, which must outlive the call that uses it.
  const size_t uv = size_t(img.height()) * size_t(img.stride());
  in.u32VirAddrY = mmz_addr32(img.data());
  in.u32VirAddrUV = mmz_addr32(img.data() + uv);
  in.u64PhyAddrY = img.phyAddr();
  in.u64PhyAddrUV = img.phyAddr() + uv;
  in.u32StrideY = in.u32StrideUV = uint32_t(img.stride());
  in.u16Height = uint16_t(img.height());
  in.u16Width = uint16_t(img.width());
  return in;
}

// The header is taken by value, so the rewritten fields do not touch the caller's copy, while
// fields not set here, such as the index, return to the sender unchanged. The payload is left for
// the caller to fill.
std::shared_ptr<BufferRaw> frame_reply(FrameHeader h, uint32_t width, uint32_t height, uint32_t stride, size_t len) {
  auto reply = std::make_shared<BufferRaw>();
  // Room has to exist before the header is written through data(). The total is narrowed to 32
  // bits, so header and payload together must stay below 4 GiB.
  reply->setCapacity(uint32_t(kFrameHeaderBytes + len));
  h.width = width;
  h.height = height;
  h.stride = stride;
  h.len = uint32_t(len);
  h.write(reply->data());
  reply->setSize(uint32_t(kFrameHeaderBytes + len));
  return reply;
}

// Gives the size of a successful reply without running the model. Each case repeats the length its
// handler passes to send_reply, so a change to a reply's layout has to be made in both places.
size_t model_max_reply_bytes(const ModelEntry& entry) {
  int ih, iw;
  network_size(entry, ih, iw);
  const size_t n = size_t(ih) * size_t(iw);
  size_t payload = 0;
  switch (entry.family) {
    case ModelFamily::MaskRgb:
    case ModelFamily::Blur: {
      int oh, ow;
      rgba_size(entry, ih, iw, oh, ow);
      payload = 4 * n + 3 * size_t(oh) * size_t(ow);
      break;
    }
    case ModelFamily::Gf: payload = 4 * n; break;
    case ModelFamily::Mask:
    case ModelFamily::Abgr: payload = n; break;
    case ModelFamily::GfResized:
    // These two replies have a fixed size, four planes of kGfOutW x kGfOutH, whatever the
    // network's size is.
    case ModelFamily::GfScaled: payload = 4 * size_t(kGfOutW) * kGfOutH; break;
  }
  return kFrameHeaderBytes + payload;
}

void handle_model_frame(const ModelEntry& entry, ModelState& state, const BufferRaw& frame, SocketHelper& out) {
  // The header is read before anything is checked, so the frame must already hold at least
  // kFrameHeaderBytes bytes.
  const FrameHeader h = FrameHeader::read(frame.data());
  switch (entry.family) {
    case ModelFamily::MaskRgb: return handle_mask_rgb(entry, state, frame, h, out);
    case ModelFamily::Gf: return handle_gf(entry, state, frame, h, out);
    // Blur shares the mask-with-RGB handler, which looks at the family again to choose the call
    // and the RGBA size.
    case ModelFamily::Blur: return handle_mask_rgb(entry, state, frame, h, out);
    case ModelFamily::Mask: return handle_mask(entry, state, frame, h, out);
    case ModelFamily::Abgr: return handle_abgr(entry, state, frame, h, out);
    case ModelFamily::GfResized: return handle_gf_resized(entry, state, frame, h, out);
    case ModelFamily::GfScaled: return handle_gf_scaled(entry, state, frame, h, out);
  }
}
