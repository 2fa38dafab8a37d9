#pragma once
// The model handlers of the NV12 and ABGR frame servers: each checks the frame against the
// model, runs the model through the library on the frame and answers with its outputs.
//
// Every handler is a ModelHandler<&entry>, one table entry a tool (the table in ModelHandlers.cpp):
//   family       output                                   reply width, height, stride / payload
//   MaskRgb      mask 2ih x 2iw, RGBA ih x iw             iw, ih, iw / mask, RGB triples (byte 0 left out)
//   Gf           four coefficient planes ih x iw          iw, ih, iw / the planes in order
//   Blur         mask 2ih x 2iw, RGBA ow x oh             iw, ih, iw / mask, RGB triples
//                (ow x oh: the second output's size, or iw x ih when the model reports one)
//   Mask, Abgr   mask ih x iw                             iw, ih, iw / the mask
//   GfResized    four planes resized to 1280 x 720        1280, 720, 1280 / the four planes
//   GfScaled     four planes scaled to 1280 x 720         1280, 720, 1280 / the four planes
//
// A refused frame (check text first, then the numbers, at error level) gets no reply and the
// connection stays. The image and the output buffers are statics of the tool, made by the
// first accepted frame and shared by all its connections; the session's process-wide handler
// mutex keeps two connections from using them at the same time. A model or engine call that
// fails is logged and the frame gets no reply. Every line a handler writes for a frame (its
// refusals, its timings, its failed calls) is a line the peer causes: each kind is bounded by
// the server's log rate (LOG_PEER_CAUSED, platform/log/LogRate.h).

#include <cstddef>
#include <memory>

#include "Buffer.h"
#include "platform/media/ImageBase.h"
#include "platform/net/Socket.h"
#include "platform/vismat/vismat.h"
#include "tools/common/FrameHeader.h"

enum class ModelFamily { MaskRgb, Gf, Blur, Mask, Abgr, GfResized, GfScaled };

struct ModelEntry {
  ModelFamily family;
  bool logValidFrame;          // "Recv a valid frame." per frame
  int (*dim)(int* height, int* width);
  int (*rgbaInvoke)(VismatImageInput, int, VismatPlaneImage*, VismatPlaneImage*);  // MaskRgb
  int (*gfInvoke)(VismatImageInput, int, VismatQuadImage*);                        // Gf, GfResized, GfScaled
  int (*blurInvoke)(VismatImageInput, VismatPlaneImage*, VismatPlaneImage*);       // Blur
  int (*blurQuery)(VismatOutputInfo* infos[2], int* num);                          // Blur
};

// The size queries of mask and mask_argb take a leading 0.
inline int vismat_mask_dim(int* height, int* width) { return orvi_vismat_mask_input_image_dim_required(0, height, width); }
inline int vismat_mask_argb_dim(int* height, int* width) {
  return orvi_vismat_mask_argb_input_image_dim_required(0, height, width);
}

// The table of model entries, one a tool.
inline constexpr ModelEntry kEntryRgba{ModelFamily::MaskRgb, true, orvi_vismat_mask_rgba_input_image_dim_required,
                                       orvi_vismat_mask_rgba_invoke, nullptr, nullptr, nullptr};
inline constexpr ModelEntry kEntryRgbaPortrait{ModelFamily::MaskRgb, true, orvi_vismat_vert_mask_rgba_input_image_dim_required,
                                               orvi_vismat_vert_mask_rgba_invoke, nullptr, nullptr, nullptr};
inline constexpr ModelEntry kEntryAaf{ModelFamily::MaskRgb, true, orvi_vismat_mask_aaf_input_image_dim_required,
                                      orvi_vismat_mask_aaf_invoke, nullptr, nullptr, nullptr};
inline constexpr ModelEntry kEntryRnn{ModelFamily::MaskRgb, true, orvi_vismat_mask_rnn_input_image_dim_required,
                                      orvi_vismat_mask_rnn_invoke, nullptr, nullptr, nullptr};
inline constexpr ModelEntry kEntryGf{ModelFamily::Gf, true, orvi_vismat_mask_gf_input_image_dim_required, nullptr,
                                     orvi_vismat_mask_gf_invoke, nullptr, nullptr};
inline constexpr ModelEntry kEntryGfPortrait{ModelFamily::Gf, true, orvi_vismat_vert_mask_gf_input_image_dim_required, nullptr,
                                             orvi_vismat_vert_mask_gf_invoke, nullptr, nullptr};
inline constexpr ModelEntry kEntryBlurRgba{ModelFamily::Blur, true, orvi_vismat_maskblur_rgba_input_image_dim_required, nullptr,
                                           nullptr, orvi_vismat_maskblur_rgba_invoke,
                                           orvi_vismat_maskblur_rgba_output_info_query};
inline constexpr ModelEntry kEntryBlurRgbaPortrait{ModelFamily::Blur, true,
                                                   orvi_vismat_vert_maskblur_rgba_input_image_dim_required, nullptr,
                                                   nullptr, orvi_vismat_vert_maskblur_rgba_invoke,
                                                   orvi_vismat_vert_maskblur_rgba_output_info_query};
inline constexpr ModelEntry kEntryMask{ModelFamily::Mask, false, vismat_mask_dim, nullptr, nullptr, nullptr, nullptr};
inline constexpr ModelEntry kEntryAbgr{ModelFamily::Abgr, false, vismat_mask_argb_dim, nullptr, nullptr, nullptr, nullptr};
inline constexpr ModelEntry kEntryGfResized{ModelFamily::GfResized, true, orvi_vismat_mask_gf_input_image_dim_required, nullptr,
                                            orvi_vismat_mask_gf_invoke, nullptr, nullptr};
inline constexpr ModelEntry kEntryGfScaled{ModelFamily::GfScaled, true, orvi_vismat_mask_gf_input_image_dim_required, nullptr,
                                           orvi_vismat_mask_gf_invoke, nullptr, nullptr};

// The size of the enlarged coefficient planes of GfResized and GfScaled.
constexpr int kGfOutW = 1280;
constexpr int kGfOutH = 720;

// State of one tool's handler.
struct ModelState;
std::shared_ptr<ModelState> make_model_state();

// Handles one frame with the table entry's model.
void handle_model_frame(const ModelEntry& entry, ModelState& state, const BufferRaw& frame, SocketHelper& out);

// Steps shared by the NV12 handlers, in order: type 1, width == stride, len == height x
// stride x 3 / 2 (64 bits), width == iw, height == ih; on the first accepted frame the image
// (iw x ih); its stride == the header's; the payload copied into it and flushed. Returns the
// image, or null when the frame is refused (logged).
ImageBase* nv12_frame_into_image(const BufferRaw& frame, const FrameHeader& h, int ih, int iw,
                                 std::shared_ptr<ImageBase>& image);
// The library's input record of an NV12 media-memory image.
VismatImageInput vismat_input_of(const ImageBase& img);
// A reply: the request's header with width, height, stride and len = payload bytes rewritten,
// room for the payload after it (filled by the caller).
std::shared_ptr<BufferRaw> frame_reply(FrameHeader h, uint32_t width, uint32_t height, uint32_t stride, size_t len);

// The largest reply of the entry's tool, header included, from the model's size query (and,
// for the blur models, its output query).
size_t model_max_reply_bytes(const ModelEntry& entry);

template <const ModelEntry* Entry>
struct ModelHandler {
  static constexpr bool kLogValidFrame = Entry->logValidFrame;
  // Asked once, when the server starts (the sizes do not change while a tool runs).
  static size_t maxReplyBytes() {
    static const size_t bytes = model_max_reply_bytes(*Entry);
    return bytes;
  }
  void operator()(const BufferRaw& frame, SocketHelper& out) { handle_model_frame(*Entry, state(), frame, out); }
  // One state per tool, shared by all its sessions.
  static ModelState& state() {
    static const std::shared_ptr<ModelState> s = make_model_state();
    return *s;
  }
};
