#pragma once
// Shared helpers of the network tests: the configuration opened on the project's own
// config/ folder, and smooth synthetic pictures.

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "ParamCfg.h"
#include "platform/config/Database.h"
#include "platform/config/EnumStore.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/media/ImageBase.h"

// Opens the configuration of the source tree's config/ folder (once per process).
inline void open_project_config() {
  GlobalPathCfg::set(0, TRK_SOURCE_DIR);
  register_DatabaseProducer("json", produce_DatabaseJson);
  init_ParamCfg(std::string(TRK_SOURCE_DIR) + "/config/common/default.json", false, 0);
  singleton_EnumStore(std::string(TRK_SOURCE_DIR) + "/config/common/enum.json", false, 0);
}

// A smooth picture: a background gradient and a few soft coloured blobs, drawn from `seed`,
// with `gain` and `offset` applied to the luma.
inline std::shared_ptr<ImageBase> smooth_picture(int width, int height, uint32_t seed, float gain = 1.f,
                                                 float offset = 0.f) {
  auto img = produce_mmz_ImageYuv420sp(width, height, nullptr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> U(0.f, 1.f);
  struct Blob {
    float x, y, r, y0, u0, v0;
  } blobs[24];
  for (auto& b : blobs) b = {U(rng) * width, U(rng) * height, (0.04f + 0.08f * U(rng)) * width, U(rng) * 160 - 80,
                             U(rng) * 80 - 40, U(rng) * 80 - 40};
  const float gx = U(rng) - 0.5f, gy = U(rng) - 0.5f;
  uint8_t* Y = img->data();
  uint8_t* UV = Y + height * img->stride();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float l = 128 + 60 * (gx * x / width + gy * y / height), u = 128, v = 128;
      for (const auto& b : blobs) {
        const float d2 = ((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (b.r * b.r);
        const float w = std::exp(-d2);
        l += b.y0 * w;
        u += b.u0 * w;
        v += b.v0 * w;
      }
      l = l * gain + offset;
      Y[y * img->stride() + x] = static_cast<uint8_t>(std::min(255.f, std::max(0.f, l)));
      if (x % 2 == 0 && y % 2 == 0) {
        UV[(y / 2) * img->stride() + x] = static_cast<uint8_t>(std::min(255.f, std::max(0.f, u)));
        UV[(y / 2) * img->stride() + x + 1] = static_cast<uint8_t>(std::min(255.f, std::max(0.f, v)));
      }
    }
  }
  img->flush();
  return img;
}
