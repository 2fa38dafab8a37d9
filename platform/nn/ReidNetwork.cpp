/*
 * Computes a unit-length feature from an NV12 picture by reducing it to cell means, evening these
 * out and multiplying them by a fixed weight matrix. The ReidNetwork constructor checks the
 * configuration before the weights are drawn, and forward() relies on that when it takes the first
 * input and output. forward() checks the blobs it is given and hands raw pointers to
 * ReidProjection::compute, which tests nothing itself. compute() only reads the weights and keeps
 * its working values on the stack.
 */
#include "platform/nn/ReidNetwork.h"

#include <cmath>
#include <cstring>

#include <glog/logging.h>

#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"

namespace {

// The SplitMix64 generator: the state moves on by a constant and the result is a scrambled copy of
// it. Overflow is intended and well defined for unsigned values. Any change here changes the
// weights, and features made before and after can no longer be compared.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Mean of each cell of a cols x rows grid over a plane of `w` x `h` samples spaced
// `step` bytes apart (1 for Y, 2 for U or V of the UV plane).
void grid_means(const uint8_t* base, int stride, int step, int w, int h, int cols, int rows, float* out) {
  for (int gr = 0; gr < rows; ++gr) {
    // Neighbouring cells share a bound, so no row is skipped or counted twice when h does not
    // divide evenly: 100 rows over 16 cells give 0 to 6, 6 to 12, and lastly 93 to 100.
    const int r0 = gr * h / rows, r1 = (gr + 1) * h / rows;
    for (int gc = 0; gc < cols; ++gc) {
      const int c0 = gc * w / cols, c1 = (gc + 1) * w / cols;
      uint32_t sum = 0;
      for (int r = r0; r < r1; ++r) {
        const uint8_t* row = base + static_cast<size_t>(r) * stride;
        for (int c = c0; c < c1; ++c) sum += row[static_cast<size_t>(c) * step];
      }
      const int n = (r1 - r0) * (c1 - c0);
      // A plane smaller than the grid leaves some cells without samples; they give 0 instead of a
      // division by zero.
      out[gr * cols + gc] = n > 0 ? static_cast<float>(sum) / static_cast<float>(n) : 0.f;
    }
  }
}

}  // namespace

ReidProjection::ReidProjection(int dims, uint64_t seed) : _dims(dims) {
  CHECK(dims > 0) << "re-identification feature length " << dims;
  // kInputs is 8 * 16 + 2 * 4 * 8 = 192. Weights are drawn row by row, so with the same seed a
  // longer feature starts with the same rows as a shorter one.
  _weights.resize(static_cast<size_t>(dims) * kInputs);
  uint64_t state = seed;
  // Uniform on [-sqrt(3), sqrt(3)): unit variance.
  for (float& w : _weights) {
    // A float holds 24 bits exactly, so u stays below 1 without rounding up. The middle value
    // 8388608 gives u = 0.5 and a weight of 0.
    const uint64_t bits = splitmix64(state) >> 40;  // 24 bits
    const float u = static_cast<float>(bits) / 16777216.f;
    w = (u * 2.f - 1.f) * 1.7320508f;
  }
}

void ReidProjection::compute(const uint8_t* y, const uint8_t* uv, int width, int height, int stride,
                             float* out) const {
  constexpr int kCy = kReidGridCols * kReidGridRows;
  constexpr int kCc = (kReidGridCols / 2) * (kReidGridRows / 2);
  // Holds 128 luma means, then 32 for U from index 128 and 32 for V from index 160. The weights
  // are tied to this order.
  float v[kInputs];
  grid_means(y, stride, 1, width, height, kReidGridCols, kReidGridRows, v);
  // A UV row holds width / 2 pairs, as many bytes as a Y row, hence the same stride with a step of
  // 2.
  grid_means(uv, stride, 2, width / 2, height / 2, kReidGridCols / 2, kReidGridRows / 2, v + kCy);
  grid_means(uv + 1, stride, 2, width / 2, height / 2, kReidGridCols / 2, kReidGridRows / 2, v + kCy + kCc);

  // Luma: remove the best-fitting plane (level and the two slopes), so that lighting and
  // a general gradient do not count, then scale to unit spread.
  float mean = 0.f, sx = 0.f, sy = 0.f, xx = 0.f, yy = 0.f;
  for (int i = 0; i < kCy; ++i) mean += v[i];
  mean /= static_cast<float>(kCy);
  for (int r = 0; r < kReidGridRows; ++r) {
    for (int c = 0; c < kReidGridCols; ++c) {
      // Coordinates are centred, cx from -3.5 to 3.5 and cy from -7.5 to 7.5, so level and slopes
      // do not affect one another and each slope is a plain quotient. The divisors depend on the
      // grid alone: xx is 672 and yy is 2720, never zero.
      const float cx = c - (kReidGridCols - 1) * 0.5f, cy = r - (kReidGridRows - 1) * 0.5f;
      const float d = v[r * kReidGridCols + c] - mean;
      sx += d * cx;
      sy += d * cy;
      xx += cx * cx;
      yy += cy * cy;
    }
  }
  const float slopeX = sx / xx, slopeY = sy / yy;
  float var = 0.f;
  for (int r = 0; r < kReidGridRows; ++r) {
    for (int c = 0; c < kReidGridCols; ++c) {
      const float cx = c - (kReidGridCols - 1) * 0.5f, cy = r - (kReidGridRows - 1) * 0.5f;
      float& e = v[r * kReidGridCols + c];
      e = e - mean - slopeX * cx - slopeY * cy;
      var += e * e;
    }
  }
  // The added 4 prevents a division by zero on a flat picture and keeps faint noise small: a
  // spread of 1 scales to 0.2, one of 36 to 0.9.
  const float spread = std::sqrt(var / static_cast<float>(kCy)) + 4.f;
  for (int i = 0; i < kCy; ++i) v[i] /= spread;
  // Chroma is only shifted and scaled, so an overall tint still counts: 128 becomes 0 and 160
  // becomes 1.
  for (int i = kCy; i < kInputs; ++i) v[i] = (v[i] - 128.f) / 32.f;

  float norm = 0.f;
  for (int k = 0; k < _dims; ++k) {
    const float* w = &_weights[static_cast<size_t>(k) * kInputs];
    float acc = 0.f;
    for (int i = 0; i < kInputs; ++i) acc += w[i] * v[i];
    out[k] = acc;
    norm += acc * acc;
  }
  norm = std::sqrt(norm);
  // A uniform picture with neutral chroma projects to zero; its feature stays all zeros, not unit
  // length, instead of turning into NaN.
  const float inv = norm > 1e-6f ? 1.f / norm : 0.f;
  for (int k = 0; k < _dims; ++k) out[k] *= inv;
}

namespace {

int feature_length(const NetworkConfig& config) {
  CHECK(config.inputs.size() == 1 && config.outputs.size() == 1)
      << "network " << config.name << ": the re-identification model takes one input and one output";
  CHECK(config.inputs[0].enBlobType == MI_IPU_FORMAT_NV12) << "network " << config.name << ": input must be NV12";
  CHECK(config.outputs[0].enBlobType == MI_IPU_FORMAT_FP32) << "network " << config.name << ": output must be FP32";
  const auto& s = config.inputs[0].shape;
  // At least 32 rows and 16 columns, which gives each luma and chroma cell 2 x 2 samples or more.
  CHECK(s.size() == 4 && s[1] >= 2 * kReidGridRows && s[2] >= 2 * kReidGridCols)
      << "network " << config.name << ": input shape too small for the model";
  return static_cast<int>(blob_element_count(config.outputs[0].shape));
}

}  // namespace

ReidNetwork::ReidNetwork(const NetworkConfig& config)
    : _config(config), _projection(feature_length(config), config.seed) {}

void ReidNetwork::blob_info(std::vector<ORVI_MODEL_BLOB_INFO_S>& inputs,
                            std::vector<ORVI_MODEL_BLOB_INFO_S>& outputs) const {
  inputs = _config.inputs;
  outputs = _config.outputs;
}

void ReidNetwork::forward(const ResourceMap& inputs, const ResourceMap& outputs) {
  const ORVI_MODEL_BLOB_INFO_S& inDesc = _config.inputs[0];
  const ORVI_MODEL_BLOB_INFO_S& outDesc = _config.outputs[0];
  auto in = inputs.find(inDesc.u64ResourceId);
  auto out = outputs.find(outDesc.u64ResourceId);
  CHECK(in != inputs.end() && in->second) << "network " << _config.name << ": input " << inDesc.u64ResourceId
                                          << " not given";
  CHECK(out != outputs.end() && out->second) << "network " << _config.name << ": output "
                                             << outDesc.u64ResourceId << " not given";
  auto src = blob_info_of(*in->second);
  auto dst = blob_info_of(*out->second);
  CHECK(src && src->enBlobType == MI_IPU_FORMAT_NV12 && src->shape == inDesc.shape)
      << "network " << _config.name << ": input is not an NV12 blob of the network's shape";
  // The output buffer may be larger than the network needs, but not smaller.
  CHECK(dst && dst->enBlobType == MI_IPU_FORMAT_FP32 && dst->shape == outDesc.shape &&
        dst->u32BufSize >= outDesc.u32BufSize)
      << "network " << _config.name << ": output is not an FP32 blob of the network's shape";
  const int height = inDesc.shape[1], width = inDesc.shape[2];
  const int stride = image_stride_for(width);
  const size_t inBytes = static_cast<size_t>(height) * stride * 3 / 2;
  // Both addresses in the description must agree: the physical one has to translate to the very
  // pointer that is read below.
  CHECK(src->pVirAddr != nullptr && mmz_phy_to_vir(src->u64PhyAddr, inBytes) == src->pVirAddr)
      << "network " << _config.name << ": input is not " << inBytes << " bytes of media memory";
  CHECK(dst->pVirAddr != nullptr && mmz_phy_to_vir(dst->u64PhyAddr, outDesc.u32BufSize) == dst->pVirAddr)
      << "network " << _config.name << ": output is not " << outDesc.u32BufSize << " bytes of media memory";
  const auto* y = static_cast<const uint8_t*>(src->pVirAddr);
  // The UV plane starts right after the padded Y rows, at byte 32768 for 256 rows with a stride of
  // 128.
  _projection.compute(y, y + static_cast<size_t>(height) * stride, width, height, stride,
                      static_cast<float*>(dst->pVirAddr));
}
