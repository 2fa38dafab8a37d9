#pragma once
// The stand-in re-identification network: one NV12 image in, one L2-normalised float
// feature out. The feature is a fixed pseudo-random projection of a coarse description
// of the picture: the Y plane averaged over a kReidGridCols x kReidGridRows grid, less
// its best-fitting plane and scaled to unit spread (so brightness, contrast and a general
// gradient do not count),
// and the U and V planes averaged over a grid half as fine, centred on 128. Crops of
// the same picture thus give near features, unrelated pictures nearly orthogonal ones.
// Everything is single-precision and deterministic for a given seed.

#include <cstdint>
#include <vector>

#include "platform/nn/Network.h"

constexpr int kReidGridCols = 8;
constexpr int kReidGridRows = 16;

class ReidProjection {
 public:
  // `dims` outputs; the weights are drawn from `seed`.
  ReidProjection(int dims, uint64_t seed);
  int dims() const { return _dims; }
  // The feature of an NV12 picture (Y rows at y, UV rows at uv, both with `stride`).
  // width and height must be even and at least 2 x the grid. `out` gets dims() floats.
  void compute(const uint8_t* y, const uint8_t* uv, int width, int height, int stride, float* out) const;

  static constexpr int kInputs = kReidGridCols * kReidGridRows + 2 * (kReidGridCols / 2) * (kReidGridRows / 2);

 private:
  int _dims;
  std::vector<float> _weights;  // dims x kInputs, row-major
};

// The network over ReidProjection: the configuration must give one NV12 input and one
// FP32 output whose element count is the feature length.
class ReidNetwork : public NetworkWrapperBase {
 public:
  explicit ReidNetwork(const NetworkConfig& config);
  void blob_info(std::vector<ORVI_MODEL_BLOB_INFO_S>& inputs,
                 std::vector<ORVI_MODEL_BLOB_INFO_S>& outputs) const override;
  void forward(const ResourceMap& inputs, const ResourceMap& outputs) override;

 private:
  NetworkConfig _config;
  ReidProjection _projection;
};
