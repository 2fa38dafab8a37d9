// The vision-model library stand-in: see vismat.h for the outputs it computes.

#include "platform/vismat/vismat.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "platform/media/MmzMemory.h"

namespace {

struct Size {
  int width;
  int height;
};

// Everything the library remembers between calls. The fields are read and written with mtx held,
// through ModelCall or a lock taken directly.
struct State {
  std::mutex mtx;
  bool initialised = false;
  std::map<std::string, Size> sizes;
  int maskblurOutputs = 2;
  int latencyMs = 0;
  uint32_t gfCalls = 0;  // network invocations since init or the last reset
  VismatDcmControlArgs dcmArgs{};
};

// The object is not destroyed at exit, so a call made while other statics are torn down still
// finds a usable mutex.
State& state() {
  static State* s = new State();  // lives until the process ends
  return *s;
}

// These keys are both the model names the entry points use and the names load_config looks for. A
// model missing here would get a size of 0 x 0, because the lookups use operator[], which inserts
// an empty entry.
const std::map<std::string, Size>& default_sizes() {
  static const std::map<std::string, Size> sizes = {
      {"mask", {416, 224}},          {"mask_argb", {416, 224}},          {"mask_rgba", {416, 224}},
      {"mask_aaf", {416, 224}},      {"mask_rnn", {416, 224}},           {"mask_gf", {416, 224}},
      {"maskblur_rgba", {416, 224}}, {"vert_mask_rgba", {224, 416}},     {"vert_mask_gf", {224, 416}},
      {"vert_maskblur_rgba", {224, 416}}, {"dcm", {320, 192}},
  };
  return sizes;
}

// An integer member that fits an int, left as it is when missing; false (a value of another
// type, a fraction, or out of range) when it cannot be taken.
bool int_member(const nlohmann::json& object, const char* key, int* out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  // Unsigned values are tested first because is_number_integer is true for them too, and one above
  // the int64_t range would change its value in the conversion below.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int>::max())) return false;
  } else if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  } else {
    // A number written with a decimal point is refused even when it is whole: 416.0 is parsed as a
    // float.
    return false;
  }
  *out = int(it->get<int64_t>());
  return true;
}

// A value for an error line: a number or a short string as written, else its type (a nested
// value is never printed whole).
std::string shown(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "nothing";
  if (it->is_number() || (it->is_string() && it->get_ref<const std::string&>().size() <= 32)) return it->dump();
  return std::string("a ") + it->type_name();
}

// Starts from the defaults, so a second init keeps nothing of an earlier configuration. A bad
// entry is logged and keeps its default while the rest of the file is still used. The caller holds
// the lock.
void load_config(State& s, const std::string& root) {
  s.sizes = default_sizes();
  s.maskblurOutputs = 2;
  s.latencyMs = 0;
  const std::string path = root + "/vismat.json";
  std::ifstream in(path);
  if (!in) {
    LOG(INFO) << "vismat: no " << path << ", default network sizes";
    return;
  }
  // The last argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    LOG(ERROR) << "vismat: " << path << " is not a JSON object, default network sizes";
    return;
  }
  // Goes through the known models, not the file's keys, so unknown names in the file are ignored.
  for (auto& kv : s.sizes) {
    auto it = j.find(kv.first);
    if (it == j.end()) continue;
    if (!it->is_object()) {
      LOG(ERROR) << "vismat: " << kv.first << " must be an object of width and height, default size kept";
      continue;
    }
    // Starting from the default lets an entry give one side only: a "mask" entry with just a width
    // of 640 becomes 640 x 224.
    int w = kv.second.width, h = kv.second.height;
    // The even sides let output_query halve them without a remainder. The bound of 4096 keeps the
    // doubled sides within 16 bits and the largest buffer, 32 * 4096 * 4096 = 536870912 bytes,
    // within an int. Both numbers are stored only after all tests pass, so a refused entry is not
    // half applied.
    if (!int_member(*it, "width", &w) || !int_member(*it, "height", &h) || w <= 0 || h <= 0 || w % 16 != 0 ||
        h % 2 != 0 || w > 4096 || h > 4096) {
      LOG(ERROR) << "vismat: " << kv.first << " size " << shown(*it, "width") << " x "
                 << shown(*it, "height")
                 << " refused (width a multiple of 16, height even, both up to 4096)";
      continue;
    }
    kv.second = {w, h};
  }
  // Starts at 2, so a file without the member passes the test and keeps the default.
  int outputs = 2;
  if (int_member(j, "maskblur_outputs", &outputs) && (outputs == 1 || outputs == 2)) {
    s.maskblurOutputs = outputs;
  } else {
    LOG(ERROR) << "vismat: maskblur_outputs must be 1 or 2, not " << shown(j, "maskblur_outputs");
  }
  int latency = 0;
  if (int_member(j, "latency_ms", &latency)) {
    // A negative delay counts as none.
    s.latencyMs = std::max(0, latency);
  } else {
    LOG(ERROR) << "vismat: latency_ms must be a whole number of milliseconds, not "
               << shown(j, "latency_ms");
  }
}

// A call of a model entry point: the library's lock, refused before init.
class ModelCall {
 public:
  // Holds the lock for the object's whole life, so model calls run one at a time. The mutex is not
  // recursive: while a ModelCall lives, its thread must not enter another entry point or dims.
  // Before init it only logs; each caller has to test ready() and return.
  explicit ModelCall(const char* name) : _lock(state().mtx), _name(name) {
    if (!state().initialised) LOG(ERROR) << name << ": orvi_vismat_lib_init not called";
  }
  bool ready() const { return state().initialised; }
  // Sleeps with the lock held, so parallel callers queue as on a single device: two calls at 20 ms
  // take at least 40 ms together.
  void latency() const {
    if (state().latencyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(state().latencyMs));
  }
  const char* name() const { return _name; }

 private:
  std::lock_guard<std::mutex> _lock;
  const char* _name;
};

// The memory of a plane: rows x stride bytes inside one live block, by the physical
// address when it is set (the virtual one must agree), else by the virtual one.
uint8_t* plane(const char* who, const char* what, uint32_t vir, uint64_t phy, uint64_t stride, uint64_t rows,
               uint64_t rowBytes) {
  // An empty plane is refused here, which also keeps the scaling in the callers from dividing by a
  // width or height of 0.
  if (rows == 0 || rowBytes == 0) {
    LOG(ERROR) << who << ": " << what << " is empty";
    return nullptr;
  }
  if (rowBytes > stride) {
    LOG(ERROR) << who << ": " << what << " rows of " << rowBytes << " bytes exceed the stride " << stride;
    return nullptr;
  }
  // The padding of the last row counts too: 1080 rows with a stride of 2048 need 2211840 bytes
  // inside the block, even if the picture is narrower.
  const uint64_t bytes = rows * stride;
  void* p = nullptr;
  if (phy != 0) {
    p = mmz_phy_to_vir(phy, bytes);
    if (p == nullptr) {
      LOG(ERROR) << who << ": " << what << " at physical 0x" << std::hex << phy << std::dec << " (" << bytes
                 << " bytes) is not inside one media-memory block";
      return nullptr;
    }
    // A caller that gives a physical address must also give the matching virtual one; 0 does not
    // count as "not given". The whole pointer is compared with a 32-bit value, so the mapping must
    // lie in the low 4 GiB.
    if (reinterpret_cast<uintptr_t>(p) != vir) {
      LOG(ERROR) << who << ": " << what << " virtual 0x" << std::hex << vir << " and physical 0x" << phy
                 << std::dec << " disagree";
      return nullptr;
    }
    return static_cast<uint8_t*>(p);
  }
  // With no physical address the virtual one is looked up the same way, so memory outside the
  // media pool is refused in both cases.
  p = mmz_vir32_to_ptr(vir, bytes);
  if (p == nullptr) {
    LOG(ERROR) << who << ": " << what << " at 0x" << std::hex << vir << std::dec << " (" << bytes
               << " bytes) is not inside one media-memory block";
  }
  return static_cast<uint8_t*>(p);
}

// An NV12 input.
struct Nv12 {
  const uint8_t* y = nullptr;
  const uint8_t* uv = nullptr;
  int strideY = 0, strideUV = 0, width = 0, height = 0;

  uint8_t Y(int x, int r) const { return y[size_t(r) * strideY + x]; }
  // One U, V byte pair serves 2 x 2 pixels: pixel (5, 3) reads U from byte 4 and V from byte 5 of
  // chroma row 1.
  uint8_t U(int x, int r) const { return uv[size_t(r / 2) * strideUV + (x / 2) * 2]; }
  uint8_t V(int x, int r) const { return uv[size_t(r / 2) * strideUV + (x / 2) * 2 + 1]; }
  // Maps an output column to an input column by rounding down, which keeps it below `width` for
  // any x below W: 1920 columns shown in 416 put x = 415 at 1915. The product is formed in 64
  // bits.
  int sx(int x, int W) const { return int(int64_t(x) * width / W); }
  int sy(int r, int H) const { return int(int64_t(r) * height / H); }
};

// Checks both planes before anything is read. The minimum of 2 x 2 ensures at least one chroma
// row; both planes are looked up even if the first fails, so each gets its own error line.
bool input(const char* who, const VismatImageInput& in, Nv12* out) {
  const int w = in.u16Width, h = in.u16Height;
  if (w < 2 || h < 2) {
    LOG(ERROR) << who << ": input of " << w << " x " << h << " refused";
    return false;
  }
  out->y = plane(who, "input Y", in.u32VirAddrY, in.u64PhyAddrY, in.u32StrideY, h, w);
  out->uv = plane(who, "input UV", in.u32VirAddrUV, in.u64PhyAddrUV, in.u32StrideUV, h / 2, w);
  out->strideY = int(in.u32StrideY);
  out->strideUV = int(in.u32StrideUV);
  out->width = w;
  out->height = h;
  return out->y && out->uv;
}

struct Out {
  uint8_t* p = nullptr;
  int stride = 0, width = 0, height = 0;
};

// Turns a plane record into a checked pointer. bpp is bytes per pixel: a 416 wide plane at 4 needs
// rows of 1664 bytes. orvi_vismat_mask_argb_invoke uses it for its input as well.
bool output(const char* who, const char* what, const VismatPlaneImage* rec, int bpp, Out* out) {
  if (rec == nullptr) {
    LOG(ERROR) << who << ": no " << what << " record";
    return false;
  }
  out->width = rec->u16Width;
  out->height = rec->u16Height;
  out->stride = int(rec->u32Stride);
  out->p = plane(who, what, rec->u32VirAddr, rec->u64PhyAddr, rec->u32Stride, rec->u16Height,
                 uint64_t(rec->u16Width) * bpp);
  return out->p != nullptr;
}

// The mask is the input's luma, resampled to the size of the output record by taking one input
// pixel for each output pixel.
void write_mask(const Nv12& in, const Out& m) {
  for (int r = 0; r < m.height; ++r) {
    uint8_t* row = m.p + size_t(r) * m.stride;
    const int sr = in.sy(r, m.height);
    for (int x = 0; x < m.width; ++x) row[x] = in.Y(in.sx(x, m.width), sr);
  }
}

// Mean of the 3 x 3 luma pixels around (x, r), rounded down. Coordinates are clamped at the border
// instead of skipped, so the divisor stays 9; in the corner (0, 0) that pixel counts four times.
uint8_t box3(const Nv12& in, int x, int r) {
  int sum = 0;
  for (int dr = -1; dr <= 1; ++dr) {
    for (int dx = -1; dx <= 1; ++dx) {
      sum += in.Y(std::clamp(x + dx, 0, in.width - 1), std::clamp(r + dr, 0, in.height - 1));
    }
  }
  return uint8_t(sum / 9);
}

void write_rgba(const Nv12& in, const Out& o, bool blurred) {
  for (int r = 0; r < o.height; ++r) {
    uint8_t* row = o.p + size_t(r) * o.stride;
    const int sr = in.sy(r, o.height);
    for (int x = 0; x < o.width; ++x) {
      const int sx = in.sx(x, o.width);
      row[4 * x] = in.Y(sx, sr);
      // The blur works on the neighbours in the input, not in the scaled output, so its reach does
      // not depend on the output size.
      row[4 * x + 1] = blurred ? box3(in, sx, sr) : in.Y(sx, sr);
      row[4 * x + 2] = in.U(sx, sr);
      row[4 * x + 3] = in.V(sx, sr);
    }
  }
}

// Shared body of the entry points with a mask and a four-byte output. The records are checked
// before the delay and the first write, so a refused call leaves both outputs untouched.
int mask_rgba(const char* who, const VismatImageInput& in, VismatPlaneImage* mask, VismatPlaneImage* rgba,
              bool blurred) {
  ModelCall call(who);
  if (!call.ready()) return -1;
  Nv12 src;
  Out m, o;
  if (!input(who, in, &src) || !output(who, "mask", mask, 1, &m) || !output(who, "RGBA", rgba, 4, &o)) return -1;
  call.latency();
  write_mask(src, m);
  write_rgba(src, o, blurred);
  return 0;
}

// Shared body of the calls that fill four coefficient planes: luma, its complement, U and V, each
// resampled to w x h.
int mask_gf(const char* who, const VismatImageInput& in, VismatQuadImage* q, const char* model) {
  ModelCall call(who);
  if (!call.ready()) return -1;
  if (q == nullptr) {
    LOG(ERROR) << who << ": no output record";
    return -1;
  }
  const Size n = state().sizes[model];
  const int w = q->u16Width, h = q->u16Height;
  // Both sides must match the same scale: for a 416 x 224 network, 416 x 224 and 832 x 448 pass,
  // while 832 x 224 is refused.
  if (!((w == n.width && h == n.height) || (w == 2 * n.width && h == 2 * n.height))) {
    LOG(ERROR) << who << ": coefficient planes of " << w << " x " << h << " refused (network " << n.width << " x "
               << n.height << " or twice that)";
    return -1;
  }
  Nv12 src;
  if (!input(who, in, &src)) return -1;
  Out planes[4];
  static const char* names[4] = {"plane 0", "plane 1", "plane 2", "plane 3"};
  // The four planes share one size but have their own strides and addresses, so each is checked
  // separately, and all of them before any is written.
  for (int k = 0; k < 4; ++k) {
    planes[k].width = w;
    planes[k].height = h;
    planes[k].stride = int(q->u32Stride[k]);
    planes[k].p = plane(who, names[k], q->u32VirAddr[k], q->u64PhyAddr[k], q->u32Stride[k], h, w);
    if (!planes[k].p) return -1;
  }
  call.latency();
  for (int r = 0; r < h; ++r) {
    const int sr = src.sy(r, h);
    for (int x = 0; x < w; ++x) {
      const int sx = src.sx(x, w);
      const size_t at0 = size_t(r) * planes[0].stride + x;
      const uint8_t y = src.Y(sx, sr);
      planes[0].p[at0] = y;
      // A luma of 200 gives 55 here, so the first two planes add up to 255 at each position.
      planes[1].p[size_t(r) * planes[1].stride + x] = uint8_t(255 - y);
      planes[2].p[size_t(r) * planes[2].stride + x] = src.U(sx, sr);
      planes[3].p[size_t(r) * planes[3].stride + x] = src.V(sx, sr);
    }
  }
  return 0;
}

// Takes the lock itself rather than through ModelCall, because the error line needs the full entry
// point name put together from `model`. Note the order of the outputs: height first, then width.
int dims(const char* model, int* height, int* width) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  if (!s.initialised) {
    LOG(ERROR) << "orvi_vismat_" << model << "_input_image_dim_required: orvi_vismat_lib_init not called";
    return -1;
  }
  if (height == nullptr || width == nullptr) return -1;
  const Size n = s.sizes[model];
  *height = n.height;
  *width = n.width;
  return 0;
}

// Describes the output buffers a caller has to provide. Only size fields and indices are filled
// in; the address fields of the records are left as they are.
int output_query(const char* who, const char* model, VismatOutputInfo* infos[2], int* num, bool gf) {
  ModelCall call(who);
  if (!call.ready()) return -1;
  if (infos == nullptr || infos[0] == nullptr || num == nullptr) {
    LOG(ERROR) << who << ": no output records";
    return -1;
  }
  const Size n = state().sizes[model];
  // The second record is required only when maskblur_outputs is 2; with one output, infos[1] may
  // be null and is not touched.
  const int outputs = gf ? 1 : state().maskblurOutputs;
  if (outputs == 2 && infos[1] == nullptr) {
    LOG(ERROR) << who << ": no second output record";
    return -1;
  }
  auto fill = [](VismatOutputInfo* o, uint32_t index, uint32_t h, uint32_t w, uint32_t ch, uint32_t elem) {
    o->u32Index = index;
    o->u32Height = h;
    o->u32Width = w;
    o->u32Channels = ch;
    o->u32ElemBytes = elem;
    o->bufferSize = h * w * ch * elem;
  };
  if (gf) {
    // One output at network size with 16 channels of 2 bytes: 416 x 224 gives 2981888 bytes.
    // orvi_vismat_mask_gf_network_invoke insists on exactly this size.
    fill(infos[0], 0, n.height, n.width, 16, 2);
  } else {
    // The first output has twice the network's sides and one channel, the second half the sides
    // and four channels: 416 x 224 gives 832 x 448 x 1 = 372736 bytes and 208 x 112 x 4 = 93184
    // bytes.
    fill(infos[0], 0, 2 * n.height, 2 * n.width, 1, 1);
    if (outputs == 2) fill(infos[1], 1, n.height / 2, n.width / 2, 4, 1);
  }
  *num = outputs;
  return 0;
}

// Mean luma of one grid cell, scaled to 0..1. A cell ends where the next begins, so the cells
// cover the input without gaps or overlap even when the sides do not divide evenly. An input with
// fewer columns than the grid leaves some cells empty; those give 0.
float cell_mean(const Nv12& in, int cx, int cy, int cols, int rows) {
  const int x0 = cx * in.width / cols, x1 = (cx + 1) * in.width / cols;
  const int y0 = cy * in.height / rows, y1 = (cy + 1) * in.height / rows;
  uint64_t sum = 0, n = 0;
  for (int r = y0; r < y1; ++r) {
    for (int x = x0; x < x1; ++x) {
      sum += in.Y(x, r);
      ++n;
    }
  }
  return n ? float(double(sum) / double(n) / 255.0) : 0.f;
}

// Layout of the result: the 32-bit value 1, then 120 floats from byte 4, row by row. Cell cx = 3,
// cy = 2 is number 27 and lies at byte 112. memcpy is used because the destination is a byte
// array, not floats.
void features(const Nv12& in, VismatFfdResult* result) {
  std::memset(result, 0, sizeof(*result));
  const uint32_t one = 1;
  std::memcpy(result->bytes, &one, 4);
  for (int cy = 0; cy < 10; ++cy) {
    for (int cx = 0; cx < 12; ++cx) {
      const float v = cell_mean(in, cx, cy, 12, 10);
      std::memcpy(result->bytes + 4 + 4 * (cy * 12 + cx), &v, 4);
    }
  }
}

// Shared body of the dcm and ffd calls, which therefore give the same table for the same input.
int features_call(const char* who, const VismatImageInput& in, VismatFfdResult* result) {
  ModelCall call(who);
  if (!call.ready()) return -1;
  Nv12 src;
  if (result == nullptr || !input(who, in, &src)) return -1;
  call.latency();
  features(src, result);
  return 0;
}

}  // namespace

extern "C" {

// May be called again to reload the configuration; the network call counter then starts over. It
// returns 0 even when the configuration is missing or unusable, since load_config falls back to
// defaults. A null folder means the current one.
int orvi_vismat_lib_init(const char* cfg_root_dir) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mtx);
  load_config(s, cfg_root_dir ? cfg_root_dir : ".");
  s.gfCalls = 0;
  s.initialised = true;
  LOG(INFO) << "vismat: initialised from " << (cfg_root_dir ? cfg_root_dir : ".");
  return 0;
}

// The size queries differ only in the model name, which must be a key of default_sizes. The
// unnamed int is ignored.
int orvi_vismat_mask_input_image_dim_required(int, int* h, int* w) { return dims("mask", h, w); }
int orvi_vismat_mask_argb_input_image_dim_required(int, int* h, int* w) { return dims("mask_argb", h, w); }
int orvi_vismat_mask_rgba_input_image_dim_required(int* h, int* w) { return dims("mask_rgba", h, w); }
int orvi_vismat_vert_mask_rgba_input_image_dim_required(int* h, int* w) { return dims("vert_mask_rgba", h, w); }
int orvi_vismat_mask_aaf_input_image_dim_required(int* h, int* w) { return dims("mask_aaf", h, w); }
int orvi_vismat_mask_rnn_input_image_dim_required(int* h, int* w) { return dims("mask_rnn", h, w); }
int orvi_vismat_mask_gf_input_image_dim_required(int* h, int* w) { return dims("mask_gf", h, w); }
int orvi_vismat_vert_mask_gf_input_image_dim_required(int* h, int* w) { return dims("vert_mask_gf", h, w); }
int orvi_vismat_maskblur_rgba_input_image_dim_required(int* h, int* w) { return dims("maskblur_rgba", h, w); }
int orvi_vismat_vert_maskblur_rgba_input_image_dim_required(int* h, int* w) {
  return dims("vert_maskblur_rgba", h, w);
}
int orvi_vismat_dcm_input_image_dim_required(int* h, int* w) { return dims("dcm", h, w); }

// The upright and the landscape call run the same code; the model name decides which network size
// the planes are checked against.
int orvi_vismat_mask_gf_invoke(VismatImageInput in, int, VismatQuadImage* out) {
  return mask_gf("orvi_vismat_mask_gf_invoke", in, out, "mask_gf");
}
int orvi_vismat_vert_mask_gf_invoke(VismatImageInput in, int, VismatQuadImage* out) {
  return mask_gf("orvi_vismat_vert_mask_gf_invoke", in, out, "vert_mask_gf");
}
// This call and the vert, aaf and rnn variants below compute the same outputs; their names matter
// only for the log lines. The output size comes from the caller's records, not from the configured
// network size.
int orvi_vismat_mask_rgba_invoke(VismatImageInput in, int, VismatPlaneImage* mask, VismatPlaneImage* rgba) {
  return mask_rgba("orvi_vismat_mask_rgba_invoke", in, mask, rgba, false);
}
int orvi_vismat_vert_mask_rgba_invoke(VismatImageInput in, int, VismatPlaneImage* mask, VismatPlaneImage* rgba) {
  return mask_rgba("orvi_vismat_vert_mask_rgba_invoke", in, mask, rgba, false);
}
int orvi_vismat_mask_aaf_invoke(VismatImageInput in, int, VismatPlaneImage* mask, VismatPlaneImage* rgba) {
  return mask_rgba("orvi_vismat_mask_aaf_invoke", in, mask, rgba, false);
}
int orvi_vismat_mask_rnn_invoke(VismatImageInput in, int, VismatPlaneImage* mask, VismatPlaneImage* rgba) {
  return mask_rgba("orvi_vismat_mask_rnn_invoke", in, mask, rgba, false);
}
// The maskblur calls differ by `true`: the second byte of each pixel is the 3 x 3 mean instead of
// the plain luma.
int orvi_vismat_maskblur_rgba_invoke(VismatImageInput in, VismatPlaneImage* mask, VismatPlaneImage* rgba) {
  return mask_rgba("orvi_vismat_maskblur_rgba_invoke", in, mask, rgba, true);
}
int orvi_vismat_vert_maskblur_rgba_invoke(VismatImageInput in, VismatPlaneImage* mask, VismatPlaneImage* rgba) {
  return mask_rgba("orvi_vismat_vert_maskblur_rgba_invoke", in, mask, rgba, true);
}

int orvi_vismat_mask_invoke(VismatImageInput in, int, int, VismatPlaneImage* mask) {
  const char* who = "orvi_vismat_mask_invoke";
  ModelCall call(who);
  if (!call.ready()) return -1;
  Nv12 src;
  Out m;
  if (!input(who, in, &src) || !output(who, "mask", mask, 1, &m)) return -1;
  call.latency();
  write_mask(src, m);
  return 0;
}

int orvi_vismat_mask_argb_invoke(VismatPlaneImage in, int, int, VismatPlaneImage* mask) {
  const char* who = "orvi_vismat_mask_argb_invoke";
  ModelCall call(who);
  if (!call.ready()) return -1;
  Out src, m;
  // The input here is a packed four-byte picture, not NV12, so it is checked like an output plane
  // and then only read.
  if (!output(who, "input", &in, 4, &src) || !output(who, "mask", mask, 1, &m)) return -1;
  call.latency();
  for (int r = 0; r < m.height; ++r) {
    const int sr = int(int64_t(r) * src.height / m.height);
    for (int x = 0; x < m.width; ++x) {
      const int sx = int(int64_t(x) * src.width / m.width);
      const uint8_t* p = src.p + size_t(sr) * src.stride + 4 * size_t(sx);
      // The weights add up to 256, so the shift by 8 keeps the full range: 100, 150, 200 gives
      // 40800 >> 8 = 159, and three times 255 stays 255. Byte 0 of the pixel is not read.
      m.p[size_t(r) * m.stride + x] = uint8_t((29 * p[1] + 150 * p[2] + 77 * p[3]) >> 8);
    }
  }
  return 0;
}

int orvi_vismat_dcm_invoke(VismatImageInput in, VismatFfdResult* result) {
  return features_call("orvi_vismat_dcm_invoke", in, result);
}

int orvi_vismat_ffd_invoke(VismatImageInput in, VismatFfdResult* result) {
  return features_call("orvi_vismat_ffd_invoke", in, result);
}

int orvi_vismat_mask_gf_output_info_query(VismatOutputInfo* infos[2], int* num) {
  return output_query("orvi_vismat_mask_gf_output_info_query", "mask_gf", infos, num, true);
}
int orvi_vismat_maskblur_rgba_output_info_query(VismatOutputInfo* infos[2], int* num) {
  return output_query("orvi_vismat_maskblur_rgba_output_info_query", "maskblur_rgba", infos, num, false);
}
int orvi_vismat_vert_maskblur_rgba_output_info_query(VismatOutputInfo* infos[2], int* num) {
  return output_query("orvi_vismat_vert_maskblur_rgba_output_info_query", "vert_maskblur_rgba", infos, num, false);
}

// Puts the call counter back to 0, so a sequence of network calls can be repeated with identical
// output.
int orvi_vismat_mask_gf_reset(void) {
  ModelCall call("orvi_vismat_mask_gf_reset");
  if (!call.ready()) return -1;
  state().gfCalls = 0;
  return 0;
}

int orvi_vismat_mask_gf_network_invoke(VismatImageInput in, VismatOutputInfo* infos[2]) {
  const char* who = "orvi_vismat_mask_gf_network_invoke";
  ModelCall call(who);
  if (!call.ready()) return -1;
  if (infos == nullptr || infos[0] == nullptr) {
    LOG(ERROR) << who << ": no output record";
    return -1;
  }
  const VismatOutputInfo& o = *infos[0];
  const Size n = state().sizes["mask_gf"];
  // The record has to carry the size and byte count given by the query; a record filled before a
  // new init with another network size is refused here.
  if (o.u32Width != uint32_t(n.width) || o.u32Height != uint32_t(n.height) ||
      o.bufferSize != uint32_t(32 * n.width * n.height)) {
    LOG(ERROR) << who << ": output record of " << o.u32Width << " x " << o.u32Height << ", " << o.bufferSize
               << " bytes does not match the query";
    return -1;
  }
  Nv12 src;
  if (!input(who, in, &src)) return -1;
  // The output is one contiguous buffer, checked as a single row of bufferSize bytes.
  uint8_t* out = plane(who, "output", o.u32VirAddr, o.u64PhyAddr, o.bufferSize, 1, o.bufferSize);
  if (!out) return -1;
  call.latency();
  // Counted only after all checks, so a refused call does not shift the pattern. The counter may
  // wrap, because only its value modulo 256 shows in the output.
  const uint32_t s = state().gfCalls++;
  const int w = n.width, h = n.height;
  for (int by = 0; by < h; ++by) {
    const int sr = src.sy(by, h);
    for (int bx = 0; bx < w; ++bx) {
      const uint32_t y = src.Y(src.sx(bx, w), sr);
      // Each network pixel owns 32 consecutive bytes: 16 values of 2 bytes, ordered by g, then j.
      uint8_t* block = out + 32 * (size_t(by) * w + bx);
      for (int g = 0; g < 4; ++g) {
        for (int j = 0; j < 4; ++j) {
          // The upper part changes with luma, g, j and the call number, the low 7 bits with the
          // position; the largest value is 255 * 128 + 127 = 32767. With y = 100, g = 1, j = 2, s
          // = 0 and bx + by = 7 it is 196 * 128 + 7 = 25095.
          const uint16_t v = uint16_t(((y + 64 * g + 16 * j + s) % 256) * 128 + (bx + by) % 128);
          // Written low byte first whatever the byte order of the machine: 25095 is stored as 07
          // 62.
          block[2 * (4 * g + j)] = uint8_t(v);
          block[2 * (4 * g + j) + 1] = uint8_t(v >> 8);
        }
      }
    }
  }
  return 0;
}

int orvi_vismat_dcm_set_control_args(const VismatDcmControlArgs* args) {
  ModelCall call("orvi_vismat_dcm_set_control_args");
  if (!call.ready() || args == nullptr) return -1;
  state().dcmArgs = *args;
  LOG(INFO) << "orvi_vismat_dcm_set_control_args: control table of 27 words taken";
  return 0;
}

// Finds the centre of brightness of the whole input, as fractions of its width and height, and the
// mean luma. The three floats go to bytes 0, 4 and 8 of the result; orvi_vismat_dcm_s_control
// reads the first two.
int orvi_vismat_dcm_s_update(VismatImageInput in, VismatDcmResult* result) {
  const char* who = "orvi_vismat_dcm_s_update";
  ModelCall call(who);
  if (!call.ready()) return -1;
  Nv12 src;
  if (result == nullptr || !input(who, in, &src)) return -1;
  call.latency();
  // Doubles, because the luma sum of a 1920 x 1080 input can reach 528768000, more than a float
  // counts exactly.
  double sum = 0, sx = 0, sy = 0;
  for (int r = 0; r < src.height; ++r) {
    for (int x = 0; x < src.width; ++x) {
      const double v = src.Y(x, r);
      sum += v;
      // The half moves the weight to the pixel's centre, so an evenly lit input gives exactly the
      // middle: for 4 columns the mean is 2, and 2 / 4 = 0.5.
      sx += v * (x + 0.5);
      sy += v * (r + 0.5);
    }
  }
  // A fully black input has no centre of brightness; the middle is reported instead of dividing by
  // 0.
  const float cx = sum > 0 ? float(sx / sum / src.width) : 0.5f;
  const float cy = sum > 0 ? float(sy / sum / src.height) : 0.5f;
  const float mean = float(sum / (double(src.width) * src.height) / 255.0);
  std::memset(result, 0, sizeof(*result));
  std::memcpy(result->bytes, &cx, 4);
  std::memcpy(result->bytes + 4, &cy, 4);
  std::memcpy(result->bytes + 8, &mean, 4);
  return 0;
}

// Moves a box half of the way towards the centre found by orvi_vismat_dcm_s_update. The current
// box is read from the first 16 bytes of control->words and stays as it is; the new one is written
// from words + 4.
int orvi_vismat_dcm_s_control(const VismatDcmResult* result, VismatDcmControl* control) {
  ModelCall call("orvi_vismat_dcm_s_control");
  if (!call.ready() || result == nullptr || control == nullptr) return -1;
  float c[2], roi[4];
  std::memcpy(c, result->bytes, 8);
  std::memcpy(roi, control->words, 16);
  const float mx = (roi[0] + roi[2]) / 2, my = (roi[1] + roi[3]) / 2;
  // A box of 0.2, 0.2, 0.6, 0.6 has its middle at 0.4, 0.4; with the centre at 0.8, 0.4 it shifts
  // by 0.2, 0 and becomes 0.4, 0.2, 0.8, 0.6.
  const float dx = (c[0] - mx) / 2, dy = (c[1] - my) / 2;
  // Each edge is clamped on its own, so a box pushed against the border gets smaller: 0.5..0.9
  // shifted by 0.15 becomes 0.65..1.
  const float next[4] = {std::clamp(roi[0] + dx, 0.f, 1.f), std::clamp(roi[1] + dy, 0.f, 1.f),
                         std::clamp(roi[2] + dx, 0.f, 1.f), std::clamp(roi[3] + dy, 0.f, 1.f)};
  std::memcpy(control->words + 4, next, 16);
  return 0;
}

}  // extern "C"
