// The score-map path to the bit: varied maps (scores across the threshold, negative and
// non-finite cells, votes outside the frame), weights of every order, overlapping persons,
// portrait crops, the control-mode-1 bias, filters on, run over several frames. The pinned
// values were taken from the straightforward cell-by-cell loop; a faster loop must give the
// same single-precision results (same order of the sums, no fused multiply-add).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "TaskFunc/Controller.h"
#include "tests/TaskFunc/ControllerRig.h"

using namespace ctrltest;

namespace {

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 differ, and a NaN equals
// another with the same bits. The memcpy avoids the undefined behaviour of reading a float through
// an integer pointer.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// A deterministic map: scores in [-0.25, 1.25), votes in [-0.125, 1.125), every 97th cell
// with a non-finite channel, every 89th cell scoring exactly the threshold 0.25.
ScoreMap noisyMap(uint32_t seed) {
  ScoreMap map;
  uint32_t s = seed;
  // The state wraps modulo 2^32 by unsigned arithmetic. Dropping the low 8 bits leaves 24, which a
  // float holds exactly, and multiplying by 2^-24 maps them to [0, 1) without rounding, so the
  // maps repeat to the bit.
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return float(s >> 8) * (1.0f / 16777216.0f);
  };
  for (int i = 0; i < map.H; ++i) {
    for (int j = 0; j < map.W; ++j) {
      const int cell = i * map.W + j;
      // Three draws per cell, in separate statements so that their order is fixed. The special
      // cells are overwritten after the draws; skipping a draw there would shift the sequence for
      // the cells that follow and change the pinned results.
      float score = next() * 1.5f - 0.25f;
      float x = next() * 1.25f - 0.125f;
      float y = next() * 1.25f - 0.125f;
      if (cell % 89 == 0) score = 0.25f;
      // This runs after the threshold case, so cell 0, a multiple of both 89 and 97, ends with a
      // NaN score. As 97 leaves remainder 1 when divided by 3, the channel and the value move
      // together: cell 97 gets x = +infinity, cell 194 gets y = -infinity, cell 291 gets a NaN
      // score. No score becomes infinite.
      if (cell % 97 == 0) {
        const float bad[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
        (cell % 3 == 0 ? score : cell % 3 == 1 ? x : y) = bad[(cell / 97) % 3];
      }
      map.set(i, j, score, x, y);
    }
  }
  return map;
}

// One step of input: the target box and the persons reported with it. An empty list means that no
// persons are passed.
struct Frame {
  BoundBox<float> box;
  std::vector<BoundBox<float>> bodies;
};

// Every frame of a scenario on one controller; the seven fields of each step, as bits.
std::vector<uint32_t> runFrames(Rig& rig, const std::string& params, int ratio, const std::vector<Frame>& frames,
                                uint32_t seed) {
  // The controller outlives the loop, so its filters carry over from frame to frame. A pinned row
  // therefore depends on the frames before it, and reordering or inserting a frame changes the
  // later rows.
  Controller c(rig.options(params));
  std::vector<uint32_t> out;
  for (size_t k = 0; k < frames.size(); ++k) {
    // A new map for each step: seed 17 uses seeds 17 to 23 over the seven frames.
    ScoreMap map = noisyMap(seed + uint32_t(k));
    CtrlIn in;
    in.target = target(frames[k].box.xmin, frames[k].box.ymin, frames[k].box.xmax, frames[k].box.ymax);
    in.ratio = ratio;
    in.scoreMap = map.blob;
    in.bodies = frames[k].bodies;
    const CtrlOut o = c.run_once(in);
    // This push order is the column order of the pinned tables: dx, dy, scale, rawDx, rawDy,
    // valid, confidence. A row ending in 0x1u, 0x64u is thus valid with confidence 100. Changing
    // the order or the number of fields breaks the tables and the row width of 7 in listing().
    for (float f : {o.dx, o.dy, o.scale, o.rawDx, o.rawDy}) out.push_back(bits(f));
    out.push_back(uint32_t(o.valid));
    out.push_back(uint32_t(o.confidence));
  }
  return out;
}

// Prints in the layout of the pinned initialisers, seven hex values to a row, so a failure message
// can be compared with a table row by row.
std::string listing(const std::vector<uint32_t>& v) {
  std::ostringstream s;
  s << std::hex << "{";
  for (size_t i = 0; i < v.size(); ++i) s << (i % 7 == 0 ? "\n    " : " ") << "0x" << v[i] << "u,";
  s << "}";
  return s.str();
}

// A fragment of a JSON object without braces or a final comma; tuned() supplies both. The adjacent
// literals join into one string, so the comma that ends each piece is needed.
const std::string kTuned =
    R"("ComWorkSingle_Dx_KLF_Noise": 2, "ComWorkSingle_Dy_KLF_Noise": 2, "ComWorkSingle_Scale_KLF_Noise": 4,)"
    R"( "ComWorkSingle_DxDy_KLF_Noise": 0.5, "ComWorkSingle_DxThyGap_Min": 0.02, "ComWorkSingle_DxThyGap_Max": 0.05,)"
    R"( "ComWorkSingle_DyThyGap_Min": 0.03, "ComWorkSingle_DyThyGap_Max": 0.06, "ComWorkSingle_Gain_Dx": 60,)"
    R"( "ComWorkSingle_Gain_Dy": 40, "ComWorkSingle_Area_Skew": 400, "ComWorkSingle_SmallBoxNeglect": 0.01,)"
    R"( "dy_bias_satu_limited": 0.15, "dy_bias_patch_scale_start": 0.3, "dy_bias_patch_scale_end": 1.7,)"
    R"( "ComWorkSingle_ScoreMap_Scale_Threshold": 0.25)";

// The extra text must not be empty, or a trailing comma is left. It comes last, and two scenarios
// repeat the threshold key there, so they rely on the later of two equal keys taking effect.
std::string tuned(const std::string& extra) { return "{" + kTuned + ", " + extra + "}"; }

// Boxes from the whole frame (and beyond) down to a few cells, with persons over the target.
std::vector<Frame> frames() {
  const BoundBox<float> whole(-0.01f, -0.01f, 1.01f, 1.01f), mid(0.2f, 0.15f, 0.7f, 0.95f);
  const BoundBox<float> left(0.05f, 0.3f, 0.35f, 0.9f), tiny(0.5f, 0.5f, 0.56f, 0.6f);
  const BoundBox<float> other(0.3f, 0.0f, 0.55f, 1.0f), third(0.0f, 0.5f, 1.0f, 0.8f);
  // The first and last frames have the same box and no persons, yet their pinned rows differ,
  // because the map and the filter history have changed. Where persons are listed, the target's
  // own box is among them. The tiny box has an area of 0.06 * 0.1 = 0.006, under the 0.01 of
  // ComWorkSingle_SmallBoxNeglect, and its rows are pinned as valid with confidence 0.
  return {{whole, {}}, {mid, {}}, {mid, {mid, other}}, {whole, {whole, other, third}},
          {left, {left, third}}, {tiny, {}}, {whole, {}}};
}

// The rows are filled by position, so the field order matters. Seven frames of seven fields make
// 49 pinned values.
struct Scenario {
  const char* what;
  std::string params;
  bool vertical;
  int ratio;
  uint8_t ctrlMode;
  float lastScale;
  std::vector<uint32_t> pinned;
};

void check(const std::vector<Scenario>& rows) {
  for (const Scenario& r : rows) {
    // A fresh rig for each scenario keeps state from leaking between rows. Its fields are set
    // before runFrames(), which builds the controller from the rig's options.
    Rig rig;
    rig.vertical = r.vertical;
    rig.hub.xoffset = 0.1f;
    rig.hub.yoffset = -0.05f;
    rig.hub.ctrlMode = r.ctrlMode;
    rig.lastScale = r.lastScale;
    // The seed and the frames are the same for every scenario, so differences between the tables
    // come from the settings alone.
    const std::vector<uint32_t> got = runFrames(rig, r.params, r.ratio, frames(), 17u);
    EXPECT_EQ(got, r.pinned) << r.what << ": " << listing(got);
  }
}

// In the motion mode scenario dy is pinned to 0 although rawDy is not. In the last scenario the
// threshold of 2.0 is above every score, and the raw offsets follow the box centre: rawDy is 0.5 +
// yoffset - centre y, so the whole frame gives 0.45 - 0.5 = -0.05 (0xbd4ccccd) and the left box
// 0.45 - 0.6 = -0.15.
TEST(FramingPinned, WeightOrdersAndCrops) {
  check({
      {"order 1, window scale, landscape", tuned(R"("ComWorkSingle_Scale_Order": 1, "ComWorkSingle_Scale_Cal_Mode": 1,
           "ComWorkSingle_Scale_Statistics_Range": 4)"), false, 1, 0, 0.0f, {
           0x4081c476u, 0x3fb9beb2u, 0x3ef8f980u, 0x3db360ebu, 0xbd87bcebu, 0x1u, 0x64u,
           0x40a61c87u, 0x3fd48278u, 0x3f002740u, 0x3e1416b3u, 0xbda7fe40u, 0x1u, 0x64u,
           0x40b85a1cu, 0x3ff00974u, 0x3ef8afceu, 0x3e098067u, 0xbdb2b004u, 0x1u, 0x64u,
           0x408f6d8au, 0x3f34ce8au, 0x3f0119aau, 0x3d59d28au, 0x3bd84c40u, 0x1u, 0x64u,
           0x412a4934u, 0x3fa5f066u, 0x3f0888b6u, 0x3ec4f512u, 0xbdcaa55au, 0x1u, 0x64u,
           0x410cafebu, 0x3ff4e73cu, 0x3eae12d8u, 0x3d9a5011u, 0xbdcb25ffu, 0x1u, 0x0u,
           0x40d9a7cau, 0x3fe243ceu, 0x3ec8f586u, 0x3db276e7u, 0xbd7ee995u, 0x1u, 0x64u,}},
      {"order 0, best weight, portrait 4", tuned(R"("ComWorkSingle_Scale_Order": 0)"), true, 4, 0, 0.0f, {
           0x407af7ccu, 0x3f4c0a7fu, 0x3f800000u, 0x3daecf41u, 0xbd4c7f14u, 0x1u, 0x64u,
           0x40a027b8u, 0x3f8ca0d5u, 0x3f800000u, 0x3e0f1dbbu, 0xbd94c69eu, 0x1u, 0x64u,
           0x40b6fb7cu, 0x3fbe266au, 0x3f800000u, 0x3e0d81f6u, 0xbdafb87cu, 0x1u, 0x64u,
           0x40903457u, 0x3ecad7e8u, 0x3f800000u, 0x3d60432fu, 0x3c8031e2u, 0x1u, 0x64u,
           0x412b6ed2u, 0x3dd95560u, 0x3f756ae0u, 0x3ec610cbu, 0xbdab5850u, 0x1u, 0x64u,
           0x410d8a00u, 0x3f9e23e6u, 0x3f1acc8eu, 0x3d9a718eu, 0xbdb16e70u, 0x1u, 0x0u,
           0x40dd19f4u, 0x3fa957a5u, 0x3f4223bfu, 0x3db9975au, 0xbd6786b8u, 0x1u, 0x64u,}},
      {"order 2, portrait 5", tuned(R"("ComWorkSingle_Scale_Order": 2, "ComWorkSingle_Scale_Cal_Mode": 1,
           "ComWorkSingle_Scale_Statistics_Range": 9)"), true, 5, 0, 0.0f, {
           0x4087dd5cu, 0x3f1781f4u, 0x3ef2ab29u, 0x3db9e1e1u, 0xbd377ba9u, 0x1u, 0x64u,
           0x40abd285u, 0x3f7e7608u, 0x3ef8a63eu, 0x3e16b840u, 0xbd99c72du, 0x1u, 0x64u,
           0x40ba550eu, 0x3f980cd7u, 0x3ef6fde4u, 0x3e06b5efu, 0xbd8d56e1u, 0x1u, 0x64u,
           0x408e7866u, 0x3ea2333eu, 0x3effef3bu, 0x3d4f54b1u, 0x3cc05e43u, 0x1u, 0x64u,
           0x41284a74u, 0x3dadc974u, 0x3f0942b2u, 0x3ec2c4a2u, 0xbdb931eeu, 0x1u, 0x64u,
           0x410b2c73u, 0x3f8b1ebdu, 0x3eaf0d49u, 0x3d9a0debu, 0xbd9f3ebcu, 0x1u, 0x0u,
           0x40d5f2fdu, 0x3f6540bdu, 0x3ecb6be5u, 0x3dace118u, 0xbd0f0a14u, 0x1u, 0x64u,}},
      {"order 3, landscape 3, motion mode", tuned(R"("ComWorkSingle_Scale_Order": 3)"), false, 3, 2, 0.0f, {
           0x403bde19u, 0x0u, 0x3ff97f5du, 0x3d8d27f2u, 0xbcc18558u, 0x1u, 0x64u,
           0x40804503u, 0x0u, 0x3ff96074u, 0x3dfb8040u, 0xbd17da74u, 0x1u, 0x64u,
           0x408b186eu, 0x0u, 0x3ff8efa6u, 0x3dd371feu, 0xbcceaca4u, 0x1u, 0x64u,
           0x40389a24u, 0x0u, 0x3ff94084u, 0x3cb7ae34u, 0x3d64ed7eu, 0x1u, 0x64u,
           0x410dac30u, 0x0u, 0x3fe0818eu, 0x3eb36e0eu, 0xbd72f5d2u, 0x1u, 0x64u,
           0x40e28bbau, 0x0u, 0x3f8cb3f8u, 0x3d4d507au, 0xbd4b28ddu, 0x1u, 0x0u,
           0x40a25f38u, 0x0u, 0x3fb7111au, 0x3d6b6f58u, 0xb82151c8u, 0x1u, 0x64u,}},
      {"nothing reaches the threshold", tuned(R"("ComWorkSingle_Scale_Order": 1,
           "ComWorkSingle_ScoreMap_Scale_Threshold": 2.0)"), false, 5, 0, 0.0f, {
           0x400b3334u, 0x3f4cccceu, 0x40852bd3u, 0x3d666667u, 0xbd4ccccdu, 0x0u, 0x0u,
           0x404aed5du, 0x3fbb5e9du, 0x40698716u, 0x3dd9999cu, 0xbdccccceu, 0x0u, 0x0u,
           0x4076c61fu, 0x3ff5d4f7u, 0x4040d2aau, 0x3dd9999cu, 0xbdccccceu, 0x0u, 0x0u,
           0x4055bd56u, 0x3fc9c93fu, 0x405b3a2bu, 0x3d666667u, 0xbd4ccccdu, 0x0u, 0x0u,
           0x41165c22u, 0x402d06a3u, 0x4019ae8eu, 0x3eb66667u, 0xbe19999bu, 0x0u, 0x0u,
           0x40dd3117u, 0x4038f4ccu, 0x3fbdeb7fu, 0x3cd70a4eu, 0xbdccccceu, 0x1u, 0x0u,
           0x409b113au, 0x40099d64u, 0x4021952cu, 0x3d666667u, 0xbd4ccccdu, 0x0u, 0x0u,}},
  });
}

// Negative weights (a threshold below 0 counts negative scores) and the control-mode-1 bias,
// whose values are read once per process.
TEST(FramingPinned, NegativeWeightsAndSizeBias) {
  // A lastScale of 2.5 lies past dy_bias_patch_scale_end (1.7), so the bias reaches its limit of
  // 0.15: the first rawDy is 0.0837, against -0.0663 in the otherwise matching landscape scenario
  // with control mode 0, while rawDx keeps the same bits. A lastScale of 0.9 lies inside the 0.3
  // to 1.7 range. Both rows take the dy_bias values from kTuned; since these are read once per
  // process, a row with different ones would depend on which test ran first.
  check({
      {"threshold below 0, order 1", tuned(R"("ComWorkSingle_Scale_Order": 1,
           "ComWorkSingle_ScoreMap_Scale_Threshold": -0.2)"), false, 1, 1, 0.9f, {
           0x407e10b8u, 0x0u, 0x3f9fe48au, 0x3db07624u, 0xbacddfc0u, 0x1u, 0x64u,
           0x40a4dad7u, 0x0u, 0x3f9fddeeu, 0x3e15015eu, 0xbc8fc124u, 0x1u, 0x64u,
           0x40b73ecdu, 0x0u, 0x3f9fc5c8u, 0x3e090fb1u, 0xbcab67ccu, 0x1u, 0x64u,
           0x408ff6b5u, 0x0u, 0x3f9fd713u, 0x3d61222bu, 0x3d8cbb24u, 0x1u, 0x64u,
           0x412a5f83u, 0x0u, 0x3f9be7fcu, 0x3ec4ac94u, 0xbc8c2066u, 0x1u, 0x64u,
           0x410cc2cdu, 0x0u, 0x3f43fd94u, 0x3d9a8fe5u, 0xbd0fd4edu, 0x1u, 0x0u,
           0x40daa32du, 0x0u, 0x3f74250cu, 0x3db5109du, 0xbaa97d98u, 0x1u, 0x64u,}},
      {"order 1, control mode 1", tuned(R"("ComWorkSingle_Scale_Order": 1, "ComWorkSingle_Scale_Cal_Mode": 1,
           "ComWorkSingle_Scale_Statistics_Range": 3)"), false, 1, 1, 2.5f, {
           0x4081c476u, 0xc0098710u, 0x3ef6e008u, 0x3db360ebu, 0x3dab764au, 0x1u, 0x64u,
           0x40a61c87u, 0xbff84a59u, 0x3f00b74cu, 0x3e1416b3u, 0x3d8b34f5u, 0x1u, 0x64u,
           0x40b85a1cu, 0xbfdcc35du, 0x3ef86560u, 0x3e098067u, 0x3d808331u, 0x1u, 0x64u,
           0x408f6d8au, 0xc03932c6u, 0x3f041562u, 0x3d59d28au, 0x3e205bfcu, 0x1u, 0x64u,
           0x412a4934u, 0xc0136e34u, 0x3f0d6040u, 0x3ec4f512u, 0x3d511bb5u, 0x1u, 0x64u,
           0x410cafebu, 0xbfd755dbu, 0x3eb43321u, 0x3d9a5011u, 0x3d4edfd9u, 0x1u, 0x0u,
           0x40d9a7cau, 0xbfea1a9cu, 0x3ec91c5bu, 0x3db276e7u, 0x3db3be6au, 0x1u, 0x64u,}},
  });
}

}  // namespace
