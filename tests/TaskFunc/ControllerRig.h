#pragma once
// Shared by the framing-controller tests: the project's configuration (for the score-map blob),
// a fake hub and frame reader, targets and synthetic score maps on the controller's grid.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "BlobBase.h"
#include "TaskFunc/Controller.h"
#include "platform/config/ParamStore.h"
#include "tests/platform/nn/NnFixture.h"

namespace ctrltest {

// No filters, no dead zones, gains 1 (the commands are the errors after the sign change), with
// further entries ("name": value, ...) added.
inline std::string plain(const std::string& extra = "") {
  return std::string(R"({"ComWorkSingle_Dx_KLF_Noise": -1, "ComWorkSingle_Dy_KLF_Noise": -1,)"
                     R"( "ComWorkSingle_Scale_KLF_Noise": -1, "ComWorkSingle_DxDy_KLF_Noise": -1,)"
                     R"( "ComWorkSingle_Gain_Dx": 1, "ComWorkSingle_Gain_Dy": 1)") +
         (extra.empty() ? "" : ", " + extra) + "}";
}

inline TargetProperty target(float l, float t, float r, float b, SelectType kind = SelectType::Default) {
  TargetProperty p;
  p.id = 7;
  p.bodyRoi = std::make_shared<TargSubPropBodyRoi>(1);
  p.bodyRoi->box = BoundBox<float>(l, t, r, b);
  p.bodyRoi->selectType = kind;
  p.alive = std::make_shared<TargSubPropAlive>(1);
  return p;
}

// A box whose strict cell range on a W x H grid is rows r0+1..r1-1 and columns c0+1..c1-1.
inline BoundBox<float> cellBox(int c0, int r0, int c1, int r1, int W = 64, int H = 36) {
  return BoundBox<float>((c0 + 0.5f) / W, (r0 + 0.5f) / H, (c1 + 0.5f) / W, (r1 + 0.5f) / H);
}

// A [1, C, H, W] score map; every cell scores `score` and votes for its own grid point moved
// by (vx, vy).
struct ScoreMap {
  int H, W, C;
  std::shared_ptr<BlobGeneral<float>> blob;

  explicit ScoreMap(float score = 1.0f, float vx = 0.0f, float vy = 0.0f, int H_ = 36, int W_ = 64, int C_ = 3)
      : H(H_), W(W_), C(C_), blob(std::make_shared<BlobGeneral<float>>(std::vector<int>{1, C_, H_, W_}, false,
                                                                      32768, "score map")) {
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) set(i, j, score, (j + 0.5f) / W + vx, (i + 0.5f) / H + vy);
  }
  float* at(int c, int i, int j) { return blob->underneath()->pData + (size_t(c) * H + i) * W + j; }
  void set(int i, int j, float score, float x, float y) {
    *at(0, i, j) = score;
    if (C > 1) *at(1, i, j) = x;
    if (C > 2) *at(2, i, j) = y;
  }
};

// The controller's view of the hub and the frame, set by the test.
struct Rig {
  ControlHubView hub;
  bool vertical = false;
  float lastScale = 0.0f;
  int lastScaleReads = 0;
  std::vector<TargetProperty> stored;

  Rig() { open_project_config(); }

  Controller::Options options(const std::string& paramsJson) {
    Controller::Options o;
    o.hub = [this] { return hub; };
    o.isVertical = [this] { return vertical; };
    o.gimbalLastScale = [this] {
      ++lastScaleReads;
      return lastScale;
    };
    o.updateAlive = [this](const TargetProperty& p) { stored.push_back(p); };
    o.params = ParamStore::from_text(paramsJson, "test params");
    return o;
  }
};

}  // namespace ctrltest
