/*
 * Turns a target's body box and, when it can be used, a network score map into steering errors and
 * a scale for each frame. SingleController::run() copies the hub's values, takes its lock, gets
 * raw values from the box or from composeScoreMap(), and passes them to commonChain() for
 * filtering, dead zones and gains. The filters, latches and map values carry over between steps
 * and are put back when a result is not finite. getFacePoints() works apart from this and picks
 * peaks from face heat maps. The counter at the end reports a target lost at the 31st unseen frame
 * in a row.
 */
#include "TaskFunc/Controller.h"

#include "ProcessOptions.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "DataShared.pb.h"
#include "TaskFunc/CallbackCtrl.h"
#include "TaskFunc/ParamRead.h"
#include "platform/config/ParamStore.h"
#include "platform/frame/FrameReader.h"
#include "platform/log/Displayer.h"
#include "platform/nn/Network.h"

namespace {

constexpr uint64_t kControllerTaskKind = 10;
constexpr uint64_t kScoreMapBlob = 32768;

using taskfunc::param;
using taskfunc::paramInt;

bool finiteBox(const BoundBox<float>& b) {
  return std::isfinite(b.xmin) && std::isfinite(b.ymin) && std::isfinite(b.xmax) && std::isfinite(b.ymax);
}

// The user's offsets scaled along the frame's long side by the output picture's aspect.
void scaleOffsets(int32_t ratio, bool portrait, float X0, float Y0, float* hx, float* vy) {
  // Only one axis is scaled: landscape ratio 3 with offsets 0.2 and 0.1 gives hx = 0.75 * 0.2 =
  // 0.15 and vy = 0.1, while portrait scales the vertical offset instead.
  float f = 0.0f;
  bool matched = true;
  if (!portrait) {
    switch (ratio) {
      case 1: f = 1.0f; break;
      case 3: f = 0.75f; break;
      case 5: f = 0.5625f; break;
      default: matched = false; break;
    }
  } else {
    switch (ratio) {
      case 2: f = 1.0f; break;
      case 4: f = 0.75f; break;
      case 5: f = 0.5625f; break;
      default: matched = false; break;
    }
  }
  // A ratio that does not belong to the orientation, such as 2 in landscape or 1 in portrait, ends
  // the process here, so callers must keep ratio and orientation in step.
  CHECK(matched) << "ratio not matched the vertical flag.";
  if (!portrait) {
    *hx = f * X0;
    *vy = Y0;
  } else {
    *hx = X0;
    *vy = f * Y0;
  }
}

// One scalar filter stage: created from the first value, then updated; a negative noise
// switches it off.
float filterStage(std::shared_ptr<KLFScalar>& filter, float value, float noise) {
  // Written as a negated test so that a NaN noise also switches the stage off instead of entering
  // the filter.
  if (!(noise >= 0.0f)) return value;
  if (!filter) {
    // Starting at the first value avoids a slow approach from zero; that first value is returned
    // unchanged.
    filter = std::make_shared<KLFScalar>();
    filter->x = value;
    filter->p = 0.01f;
    filter->q = 10.0f;
    return value;
  }
  return filter->update(value, noise);
}

// Dead zone with hysteresis.
float deadZone(float e, float lo, float hi, bool& latch) {
  // Example with lo 0.02 and hi 0.05: an error of 0.01 sets the latch and gives 0, and a following
  // 0.04 still gives 0 because the gate is hi. An error of 0.07 clears the latch and gives 0.07 -
  // 0.02 = 0.05; after that 0.04 gives 0.02, since the gate stays at lo until the error falls
  // below lo.
  const float a = std::fabs(e);
  float g;
  if (a < lo) {
    latch = true;
    g = hi;
  } else if (a > hi) {
    latch = false;
    g = lo;
  } else {
    g = latch ? hi : lo;
  }
  if (a >= g) {
    const float sign = e > 0.0f ? 1.0f : -1.0f;
    return sign * (a - g);
  }
  return 0.0f;
}

// While dt stays 0 the velocity never enters the prediction, and p10, starting at 0, keeps the
// velocity gain at 0. The filter then smooths the position only.
std::shared_ptr<KLFSecOrder> secOrderAt(float x) {
  auto f = std::make_shared<KLFSecOrder>();
  f->x = x;
  f->v = 0.0f;
  f->p00 = 1.0f;
  f->p01 = 0.0f;
  f->p10 = 0.0f;
  f->p11 = 1.0f;
  f->q = 0.01f;
  f->dt = 0.0f;
  return f;
}

// The filters' values and the dead-zone latches before a chain, to go back to when the chain
// cannot be used (a filter created by that chain is dropped again).
struct ChainState {
  // Copying the handles copies pointers to the live filters, which the chain changes in place. The
  // values are therefore saved separately below, and restore() needs both.
  ControlFilters handles;
  KLFScalar dx, dy, scale;
  KLFSecOrder px, py;
  bool latchX, latchY;

  static ChainState of(const SingleController& c) {
    ChainState st{c.filters, {}, {}, {}, {}, {}, c.latchX, c.latchY};
    if (st.handles.dx) st.dx = *st.handles.dx;
    if (st.handles.dy) st.dy = *st.handles.dy;
    if (st.handles.scale) st.scale = *st.handles.scale;
    if (st.handles.point) {
      st.px = *st.handles.point->x;
      st.py = *st.handles.point->y;
    }
    return st;
  }
  void restore(SingleController& c) const {
    c.filters = handles;
    if (handles.dx) *handles.dx = dx;
    if (handles.dy) *handles.dy = dy;
    if (handles.scale) *handles.scale = scale;
    if (handles.point) {
      *handles.point->x = px;
      *handles.point->y = py;
    }
    c.latchX = latchX;
    c.latchY = latchY;
  }
  // A filter that does not exist counts as finite, because a stage that is switched off never
  // creates one.
  static bool finite(const KLFScalar* f) { return !f || (std::isfinite(f->x) && std::isfinite(f->p)); }
  static bool finite(const KLFSecOrder* f) {
    return !f || (std::isfinite(f->x) && std::isfinite(f->v) && std::isfinite(f->p00) && std::isfinite(f->p01) &&
                  std::isfinite(f->p10) && std::isfinite(f->p11));
  }
  static bool finite(const ControlFilters& f) {
    return finite(f.dx.get()) && finite(f.dy.get()) && finite(f.scale.get()) &&
           (!f.point || (finite(f.point->x.get()) && finite(f.point->y.get())));
  }
};

// The checked geometry of a map: H rows, W columns, and at least three channels of data.
struct MapGeometry {
  // data points into the map's own storage and is not owned, so the blob must outlive this struct.
  int H = 0, W = 0;
  const float* data = nullptr;
};

MapGeometry checkedScoreMap(const BlobGeneral<float>& map) {
  const std::vector<int> shape = map.shape();
  const int dims = int(shape.size());
  CHECK(dims >= 4) << "a score map has the shape [n, c, H, W]";
  const int channels = shape[1];
  CHECK(channels >= 3) << "a score map has at least three channels";
  uint64_t elements = 1;
  // The needed count is the product of all dimensions, for example 1 * 3 * 36 * 64 = 6912 floats.
  // Comparing it with the storage keeps the later plane offsets inside the buffer.
  for (int d : shape) elements *= uint64_t(std::max(d, 0));
  const auto storage = map.underneath();
  const uint64_t available = storage && storage->pData ? uint64_t(storage->count) : 0;
  CHECK(available >= elements) << "score map data " << available << " of " << elements;
  return MapGeometry{shape[2], shape[3], storage->pData};
}

MapGeometry checkedFaceMaps(const BlobGeneral<float>& maps) {
  const std::vector<int> shape = maps.shape();
  const int dims = int(shape.size());
  CHECK(dims >= 3) << "face maps have the shape [..., c, H, W]";
  // Dimensions are counted from the end, so any number of leading ones is accepted; data still
  // points at the start of the storage, that is, at the first map set.
  const int channels = shape[dims - 3];
  CHECK(channels >= 3) << "face maps have at least three channels";
  uint64_t elements = 1;
  for (int d : shape) elements *= uint64_t(std::max(d, 0));
  const auto storage = maps.underneath();
  const uint64_t available = storage && storage->pData ? uint64_t(storage->count) : 0;
  CHECK(available >= elements) << "face map data " << available << " of " << elements;
  return MapGeometry{shape[dims - 2], shape[dims - 1], storage->pData};
}

// A truncated cell bound, kept inside [-1, n] so that the strict range stays on the grid.
int cellBound(float v, int n) {
  // Clamping comes before the conversion because a float beyond the int range has no defined int
  // value. With n = 64, a left edge of -0.3 gives -19.2, then -1, so the loop starts at column 0;
  // a right edge of 1.2 gives 76.8, then 64, so it ends at column 63.
  const float c = std::min(std::max(v, -1.0f), float(n));
  return int(c);
}

// The cells of a score map that a step visits, and what it needs to weigh their votes.
struct VoteGrid {
  // The pointers are borrowed for one step. The three planes and the cell centres share one index,
  // row * W + column.
  const float* score;
  const float* posX;
  const float* posY;
  const Point<float>* grid;
  int W;
  int r0, r1, c0, c1;  // cells strictly inside
  float threshold;
  int order;
  float mapOffset, mapGain;  // crop mapping of the vertical position
  const std::vector<BoundBox<float>>* bodies;
};

struct Votes {
  // N counts the finite cells that reach the threshold and decides validity and confidence. M
  // leaves out those covered by several bodies and decides how much the map weighs against the
  // box.
  int N = 0, M = 0;
  float SW = 0.0f, SX = 0.0f, SY = 0.0f;
  float bestW = 0.0f;
  int bestI = 0, bestJ = 0;
};

// Visits the cells row by row, columns ascending, handing every vote to the display sink.
Votes voteCellsShown(const VoteGrid& g, Displayer* show) {
  // The voting rule here and in voteCellsFast() must stay the same, or attaching a display would
  // change the steering.
  int N = 0, M = 0;
  float SW = 0.0f, SX = 0.0f, SY = 0.0f;
  float bestW = 0.0f;
  int bestI = 0, bestJ = 0;
  const bool anyBodies = !g.bodies->empty();
  datashared::ComPointInfo info;
  for (int i = g.r0 + 1; i < g.r1; ++i) {
    for (int j = g.c0 + 1; j < g.c1; ++j) {
      const size_t cell = size_t(i) * size_t(g.W) + size_t(j);
      const float sc = g.score[cell], px = g.posX[cell], py = g.posY[cell];
      // This test has to come before the threshold: a NaN score compares false with it and would
      // be counted.
      if (!std::isfinite(sc) || !std::isfinite(px) || !std::isfinite(py)) continue;
      if (sc < g.threshold) continue;
      float w;
      if (g.order == 0)
        w = 1.0f;
      else if (g.order == 1)
        w = sc;
      else
        w = std::pow(sc, float(g.order));
      ++N;
      const Point<float> gp = g.grid[cell];
      if (anyBodies) {
        int covering = 0;
        for (const auto& body : *g.bodies) {
          if (body.xmin < gp.x && gp.x < body.xmax && body.ymin < gp.y && gp.y < body.ymax) ++covering;
        }
        // Such a cell cannot be assigned to one person, so it stays in N but casts no vote.
        if (covering > 1) continue;
      }
      ++M;
      SW = SW + w;
      // The strict comparison keeps the first of equal weights in visiting order, and a weight of
      // 0 or less never becomes the best.
      if (w > bestW) {
        bestW = w;
        bestI = i;
        bestJ = j;
      }
      const float cx = px - gp.x;
      const float cy = (g.mapOffset + g.mapGain * py) - gp.y;
      SX = SX + w * cx;
      SY = SY + w * cy;
      info.Clear();
      // Row and column share one integer, the row in the low 16 bits: row 10, column 20 gives 20 *
      // 65536 + 10 = 1310730.
      info.set_xypos(i + j * 65536);
      info.add_xysw(cx);
      info.add_xysw(cy);
      info.add_xysw(w);
      info.add_xysw(w);
      show->push(info);
    }
  }
  return Votes{N, M, SW, SX, SY, bestW, bestI, bestJ};
}

// How a counted cell's score becomes its weight ("ComWorkSingle_Scale_Order").
enum class WeightOf { One, Score, Power };

// The cells of one row are taken in runs of up to kRun columns: first each cell's terms
// (pass 1, no dependence between cells, so the compiler may use vector instructions), then the
// sums over the run in column order (pass 2). A cell that does not vote gets the terms -0.0:
// -0.0 is the exact identity of a float sum (x + -0.0 is x for every x, +0.0 and -0.0
// included), so the sums are the same single-precision sums, in the same order, as those of a
// loop that skips the cell; and -0.0 never beats the best weight (which starts at 0).
constexpr int kRun = 64;

struct RunTerms {
  float w[kRun];   // the weight of a voting cell
  float wx[kRun];  // weight x horizontal vote
  float wy[kRun];  // weight x vertical vote
  int32_t covered[kRun];  // 1: the cell lies strictly inside two or more persons
};

inline uint32_t floatBits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// An exponent field of all ones means infinity or NaN. Testing the bits gives an integer that can
// be combined into a mask without a branch.
inline bool isFiniteBits(float v) { return (floatBits(v) & 0x7f800000u) != 0x7f800000u; }

// v where keep is all ones, -0.0 where it is zero.
inline float voteOrNothing(float v, uint32_t keep) {
  const uint32_t u = (floatBits(v) & keep) | (~keep & 0x80000000u);
  float r;
  std::memcpy(&r, &u, sizeof r);
  return r;
}

// Kept out of line: on its own the loop keeps the three sums in registers.
template <WeightOf kWeight>
__attribute__((noinline)) Votes voteCellsFast(const VoteGrid& g) {
  int N = 0, M = 0;
  float SW = 0.0f, SX = 0.0f, SY = 0.0f;
  float bestW = 0.0f;
  int bestI = 0, bestJ = 0;
  const std::vector<BoundBox<float>>& bodies = *g.bodies;
  const float threshold = g.threshold, mapOffset = g.mapOffset, mapGain = g.mapGain;
  const float power = float(g.order);
  RunTerms t;
  // Without bodies the flags are never written again and must read 0. With bodies, the first n are
  // rewritten for each run before pass 1 reads them.
  std::memset(t.covered, 0, sizeof t.covered);
  for (int i = g.r0 + 1; i < g.r1; ++i) {
    const size_t row = size_t(i) * size_t(g.W);
    for (int j0 = g.c0 + 1; j0 < g.c1; j0 += kRun) {
      // The last run of a row may be shorter: 100 columns are taken as 64 and then 36.
      const int n = std::min(kRun, g.c1 - j0);
      const float* score = g.score + row + size_t(j0);
      const float* posX = g.posX + row + size_t(j0);
      const float* posY = g.posY + row + size_t(j0);
      const Point<float>* grid = g.grid + row + size_t(j0);
      if (!bodies.empty()) {
        for (int k = 0; k < n; ++k) {
          const Point<float> gp = grid[k];
          int covering = 0;
          for (const auto& body : bodies)
            covering += int(body.xmin < gp.x && gp.x < body.xmax && body.ymin < gp.y && gp.y < body.ymax);
          t.covered[k] = int32_t(covering > 1);
        }
      }
      // Pass 1: each cell on its own, in integer masks and without a branch (so that it can be
      // vectorised).
      int counted = 0, voting = 0;
      for (int k = 0; k < n; ++k) {
        const float sc = score[k], px = posX[k], py = posY[k];
        const uint32_t finite = uint32_t(isFiniteBits(sc)) & uint32_t(isFiniteBits(px)) & uint32_t(isFiniteBits(py));
        // The negated form matches the skip test of voteCellsShown(), so a score equal to the
        // threshold counts in both.
        const uint32_t counts = finite & uint32_t(!(sc < threshold));
        const uint32_t votes = counts & uint32_t(t.covered[k] == 0);
        float w;
        if (kWeight == WeightOf::One)
          w = 1.0f;
        else if (kWeight == WeightOf::Score)
          w = sc;
        else
          w = counts ? std::pow(sc, power) : 0.0f;
        const float cx = px - grid[k].x;
        const float cy = (mapOffset + mapGain * py) - grid[k].y;
        counted += int(counts);
        voting += int(votes);
        // Unsigned wrap-around turns 1 into all ones and 0 into zero, the two masks that
        // voteOrNothing() expects.
        const uint32_t keep = 0u - votes;
        // The terms are masked rather than multiplied by 0, because a cell that does not vote may
        // hold NaN or infinity, and 0 times either is NaN.
        t.w[k] = voteOrNothing(w, keep);
        t.wx[k] = voteOrNothing(w * cx, keep);
        t.wy[k] = voteOrNothing(w * cy, keep);
      }
      N += counted;
      M += voting;
      // Pass 2: the sums, columns ascending.
      for (int k = 0; k < n; ++k) {
        SW = SW + t.w[k];
        SX = SX + t.wx[k];
        SY = SY + t.wy[k];
        if (t.w[k] > bestW) {
          bestW = t.w[k];
          bestI = i;
          bestJ = j0 + k;
        }
      }
    }
  }
  return Votes{N, M, SW, SX, SY, bestW, bestI, bestJ};
}

Votes voteCells(const VoteGrid& g, Displayer* show) {
  // The display needs a record for each voting cell, which the fast loop does not produce.
  if (show) return voteCellsShown(g, show);
  // Weight orders 0 and 1 have loops of their own that avoid the power function; any other order,
  // negative ones included, goes through it.
  switch (g.order) {
    case 0: return voteCellsFast<WeightOf::One>(g);
    case 1: return voteCellsFast<WeightOf::Score>(g);
    default: return voteCellsFast<WeightOf::Power>(g);
  }
}

}  // namespace

// ---- filters ----

float KLFScalar::update(float z, float r) {
  // The measurement's variance is q * r, so r is relative to q and the settled gain depends on r
  // alone, about 0.62 at r = 1. From p = 0.01, q = 10 and r = 1 the first update has p = 10.01 and
  // k = 10.01 / 20.01, about 0.5, so x moves half way to z.
  p = p + q;
  const float k = p / (p + q * r);
  x = x + (z - x) * k;
  p = (1.0f - k) * p;
  return x;
}

void KLFSecOrder::update(float z, float r, float* xOut, float* vOut) {
  // A prediction from position and velocity, corrected by a measurement of the position only; the
  // velocity learns through the cross term P10. The predicted covariance is kept in locals because
  // each of the four updates below needs values from before the correction.
  const float xp = x + v * dt;
  const float P00 = p00 + dt * (p01 + p10) + dt * dt * p11 + q;
  const float P01 = p01 + dt * p11;
  const float P10 = p10 + dt * p11;
  const float P11 = p11 + q;
  const float S = P00 + q * r;
  const float K0 = P00 / S;
  const float K1 = P10 / S;
  const float e = z - xp;
  x = xp + K0 * e;
  v = v + K1 * e;
  p00 = (1.0f - K0) * P00;
  p01 = (1.0f - K0) * P01;
  p10 = P10 - K1 * P00;
  p11 = P11 - K1 * P01;
  *xOut = x;
  *vOut = v;
}

// ---- SingleController ----

SingleController::ControllerArgs SingleController::ControllerArgs::fetch(const ParamStore& p) {
  // The values are a snapshot: a controller goes on using them after the store changes, until it
  // is given newly fetched arguments.
  ControllerArgs a;
  a.scoreMapScaleThreshold = param(p, "ComWorkSingle_ScoreMap_Scale_Threshold");
  a.scaleOrder = paramInt(p, "ComWorkSingle_Scale_Order");
  a.occlusionWeight = param(p, "ComWorkSingle_Occlusion_Weight");
  a.vPointsMin = paramInt(p, "ComWorkSingle_VPoints_Min");
  a.smallBoxNeglect = param(p, "ComWorkSingle_SmallBoxNeglect");
  a.areaSkew = param(p, "ComWorkSingle_Area_Skew");
  a.scaleCalMode = paramInt(p, "ComWorkSingle_Scale_Cal_Mode");
  a.scaleStatisticsRange = paramInt(p, "ComWorkSingle_Scale_Statistics_Range");
  a.dxKlfNoise = param(p, "ComWorkSingle_Dx_KLF_Noise");
  a.dyKlfNoise = param(p, "ComWorkSingle_Dy_KLF_Noise");
  a.scaleKlfNoise = param(p, "ComWorkSingle_Scale_KLF_Noise");
  a.dxThyGapMin = param(p, "ComWorkSingle_DxThyGap_Min");
  a.dxThyGapMax = param(p, "ComWorkSingle_DxThyGap_Max");
  a.dyThyGapMin = param(p, "ComWorkSingle_DyThyGap_Min");
  a.dyThyGapMax = param(p, "ComWorkSingle_DyThyGap_Max");
  a.gainDx = param(p, "ComWorkSingle_Gain_Dx");
  a.gainDy = param(p, "ComWorkSingle_Gain_Dy");
  a.dxDyKlfNoise = param(p, "ComWorkSingle_DxDy_KLF_Noise");
  return a;
}

SingleController::SingleController(std::shared_ptr<ControllerArgs> args_, int32_t width, int32_t height,
                                   Ports ports)
    : args(std::move(args_)), width_(width), height_(height), ports_(std::move(ports)) {
  // Empty ports get defaults here, so that run() can call them without a test. The reader and the
  // gimbal controller are looked up only when their port is called, not during construction.
  if (!ports_.hub) ports_.hub = [] { return ControlHubView{}; };
  if (!ports_.isVertical) ports_.isVertical = [] { return singleton_FrameReader(true)->is_vertical(); };
  if (!ports_.gimbalLastScale) ports_.gimbalLastScale = [] { return singleton_GimbalController()->lastScale(); };
  if (!ports_.params) ports_.params = singleton_ParamStore();
}

void SingleController::init(int w, int h) {
  if (w < 1 || h < 1) return;
  // One centre per cell, row by row, in the index order of the map planes; for 64 by 36 the first
  // is (0.0078, 0.0139). Entries are appended, so this is to be called once, and before the first
  // run().
  grid.reserve(size_t(w) * size_t(h));
  for (int i = 0; i < h; ++i) {
    for (int j = 0; j < w; ++j) grid.emplace_back((float(j) + 0.5f) / float(w), (float(i) + 0.5f) / float(h));
  }
}

CtrlOut SingleController::run(const CtrlIn& in) {
  const ParamStore& params = *ports_.params;
  // Taken from the parameters of whichever controller runs first and then fixed for the whole
  // process.
  static const float dyBiasForMotionMode = param(params, "dy_bias_for_motion_mode");

  // Everything read outside the controller is copied before the step takes its own lock.
  const ControlHubView hub = ports_.hub();
  float X0 = hub.xoffset;
  float Y0 = hub.yoffset;
  const int m = hub.ctrlMode;
  // Mode 2 replaces the user's vertical offset instead of adding to it.
  if (m == 2) Y0 = dyBiasForMotionMode;
  // Decided by the target type the hub reports at the first run in the process; later changes of
  // the type do not alter it.
  static const bool scoreMapAllowed = hub.targetType == 0;

  CtrlOut out;
  const std::shared_ptr<TargSubPropBodyRoi>& bodyRoi = in.target.bodyRoi;
  if (!bodyRoi) {
    LOG(ERROR) << "Controller: target " << in.target.id << " has no body box; no control this frame";
    return out;
  }
  const BoundBox<float> box = bodyRoi->box;
  if (!finiteBox(box)) {
    LOG(ERROR) << "Controller: target " << in.target.id << " has a non-finite body box " << box.print()
               << "; no control this frame";
    return out;
  }
  const bool portrait = ports_.isVertical();

  const bool mapDue = bodyRoi->selectType == SelectType::Default && scoreMapAllowed;
  if (mapDue && !in.scoreMap) {
    LOG_EVERY_N(WARNING, 300) << "Controller: no score map; the box path is taken";
  }
  const bool mapPath = mapDue && in.scoreMap;

  // Control mode 1 of the score-map path: a vertical bias that grows with the target's size.
  if (mapPath && m == 1) {
    struct Bias {
      float limit, start, end, inverseSpan;
      bool usable;
    };
    static const Bias bias = [&params] {
      Bias b;
      b.limit = param(params, "dy_bias_satu_limited");
      b.start = param(params, "dy_bias_patch_scale_start");
      b.end = param(params, "dy_bias_patch_scale_end");
      b.usable = b.end > b.start;
      if (!b.usable) LOG(ERROR) << "Controller: dy_bias_patch_scale_end is not above its start: no size bias";
      // The zero stands in for a division by an empty span; usable keeps it from being applied.
      b.inverseSpan = b.usable ? 1.0f / (b.end - b.start) : 0.0f;
      return b;
    }();
    const float S = ports_.gimbalLastScale();
    // The bias rises linearly and is then capped: with limit 0.1, start 0.2 and end 0.6, a scale
    // of 0.4 adds 0.2 * 2.5 * 0.1 = 0.05, and 0.8 would add 0.15 but is held at 0.1.
    if (bias.usable && S > bias.start) Y0 = Y0 + std::min(bias.limit, (S - bias.start) * bias.inverseSpan * bias.limit);
  }

  // Guards the filters, latches and kept map values against resetTarget() on another thread.
  std::lock_guard<std::mutex> lk(mutex);
  float ex, ey, s;
  bool valid;
  int32_t confidence;
  MapResult r{};
  if (mapPath) {
    r = composeScoreMap(in, box, X0, Y0, portrait);
    ex = r.ex;
    ey = r.ey;
    s = r.s;
    valid = r.valid;
    confidence = r.confidence;
  } else {
    const float l = box.xmin, t = box.ymin, rr = box.xmax, b = box.ymax;
    // The error is the frame's middle minus the box centre, so a box from 0.2 to 0.4 gives 0.5 -
    // 0.3 = 0.2, positive when the target is left of the middle.
    const float ex0 = 0.5f - (l + rr) / 2.0f;
    const float ey0 = 0.5f - (t + b) / 2.0f;
    float hx, vy;
    scaleOffsets(in.ratio, portrait, X0, Y0, &hx, &vy);
    ex = ex0 + hx;
    ey = ey0 + vy;
    // Four times the area, so a box half the frame wide and half as high measures 1. The map path
    // uses the same measure for its box share.
    s = 4.0f * (rr - l) * (b - t);
    valid = true;
    confidence = 100;
  }
  // A finite box can still measure beyond the float range (a box far outside the frame, map
  // votes near the largest float): such a step is refused as a non-finite box is, and no
  // non-finite value is kept for the next step.
  if (!std::isfinite(ex) || !std::isfinite(ey) || !std::isfinite(s) || (mapPath && !r.kept.finite())) {
    LOG(ERROR) << "Controller: target " << in.target.id << " gives a non-finite error or scale (" << ex << ", " << ey
               << ", " << s << ") from its " << (mapPath ? "score map" : "body box") << " " << box.print()
               << "; no control this frame";
    return out;
  }
  // commonChain() restores only the filters and latches when it fails, so the map values are saved
  // here and put back by this method.
  const MapValues before = mapValues();
  if (mapPath) setMapValues(r.kept);
  out.valid = valid;
  out.confidence = confidence;
  if (!commonChain(ex, ey, s, out)) {
    LOG(ERROR) << "Controller: target " << in.target.id << " drives the control chain beyond the float range (error "
               << ex << ", " << ey << ", scale " << s << "); no control this frame";
    setMapValues(before);
    // A fresh result is returned because out already carries the valid flag, the raw errors and
    // possibly non-finite outputs.
    return CtrlOut{};
  }
  return out;
}

bool SingleController::MapValues::finite() const {
  return std::isfinite(boxDx) && std::isfinite(boxDy) && std::isfinite(boxScale) && std::isfinite(mapDx) &&
         std::isfinite(mapDy) && std::isfinite(mapScale);
}

void SingleController::setMapValues(const MapValues& v) {
  boxDx = v.boxDx;
  boxDy = v.boxDy;
  boxScale = v.boxScale;
  mapDx = v.mapDx;
  mapDy = v.mapDy;
  mapScale = v.mapScale;
}

SingleController::MapResult SingleController::composeScoreMap(const CtrlIn& in, const BoundBox<float>& box, float X0,
                                                              float Y0, bool portrait) {
  const MapGeometry g = checkedScoreMap(*in.scoreMap);
  const int width = g.W, height = g.H;
  // The cell centres were laid out for this size; with another one the shared index would pair a
  // score with the wrong centre or run past the grid.
  CHECK(width == width_);
  CHECK(height == height_);
  const int H = height, W = width;
  // The first plane holds the scores, the second the horizontal positions and the third the
  // vertical ones, each of H * W floats.
  const size_t plane = size_t(H) * size_t(W);
  const float* score = g.data;
  const float* posX = g.data + plane;
  const float* posY = g.data + 2 * plane;
  const ControllerArgs& a = *args;

  const float l = box.xmin, t = box.ymin, r = box.xmax, b = box.ymax;
  const int c0 = cellBound(float(W) * l, W), c1 = cellBound(float(W) * r, W);
  const int r0 = cellBound(float(H) * t, H), r1 = cellBound(float(H) * b, H);

  float mapOffset = 0.0f, mapGain = 1.0f;  // crop mapping of the vertical position
  // In these two portrait formats the map's vertical positions cover only a centred part of the
  // frame: for ratio 4, 0 maps to 0.125, 0.5 stays 0.5 and 1 maps to 0.875.
  if (portrait && in.ratio == 4) {
    mapOffset = 0.125f;
    mapGain = 0.75f;
  } else if (portrait && in.ratio == 5) {
    mapOffset = 0.21875f;
    mapGain = 0.5625f;
  }

  VoteGrid vg;
  vg.score = score;
  vg.posX = posX;
  vg.posY = posY;
  vg.grid = grid.data();
  vg.W = W;
  vg.r0 = r0;
  vg.r1 = r1;
  vg.c0 = c0;
  vg.c1 = c1;
  vg.threshold = a.scoreMapScaleThreshold;
  vg.order = a.scaleOrder;
  vg.mapOffset = mapOffset;
  vg.mapGain = mapGain;
  vg.bodies = &in.bodies;
  const Votes votes = voteCells(vg, displayer.get());
  const int N = votes.N, M = votes.M;
  const float SW = votes.SW, SX = votes.SX, SY = votes.SY, bestW = votes.bestW;
  const int bestI = votes.bestI, bestJ = votes.bestJ;

  MapResult res{};
  const float A = (r - l) * (b - t);
  // K is the number of cells expected for the box area. If K is 50, 60 counted cells give a valid
  // result with confidence 60, while 40 give confidence 0 and are valid only for a box small
  // enough to be exempt. If K is 10, 10 cells are enough to be valid, but confidence stays 0 below
  // 20.
  const int K = taskfunc::truncToInt(A * a.areaSkew);
  res.valid = A <= a.smallBoxNeglect || N >= std::min(K, 100);
  const int T = std::min(std::max(K, 20), 100);
  res.confidence = N < T ? 0 : std::min(N, 100);

  float hx, vy;
  scaleOffsets(in.ratio, portrait, X0, Y0, &hx, &vy);
  MapValues& v = res.kept;
  v.boxDx = 0.5f - (l + r) / 2.0f + hx;
  v.boxDy = 0.5f - (t + b) / 2.0f + vy;
  v.boxScale = 4.0f * A;

  // The map's share grows with the voting cells: 100 of them give 0.5, and 200 or more give 1,
  // which leaves the box out. Up to 20 cells the map is not measured afresh.
  float beta = std::min(float(M) * 0.005f, 1.0f);
  // A total weight of 0 (or one beyond the float range) gives no average; a negative one does.
  if (beta > 0.1f && SW != 0.0f && std::isfinite(SW)) {
    // The weighted mean of the cells' votes, plus the same user offsets that the box errors carry,
    // so that the two can be blended.
    v.mapDx = SX / SW + hx;
    v.mapDy = SY / SW + vy;
    if (a.scaleCalMode > 0) {
      // The scale is the mean score of a square around the best cell, 7 by 7 cells for R = 3 and
      // 15 by 15 for R = 7, cut off at the map's edges. Cells below the threshold or outside the
      // box are included.
      const int R = std::min(std::max(a.scaleStatisticsRange, 3), 7);
      float sum = 0.0f;
      int n = 0;
      for (int i = std::max(bestI - R, 0); i <= std::min(bestI + R, H - 1); ++i) {
        for (int j = std::max(bestJ - R, 0); j <= std::min(bestJ + R, W - 1); ++j) {
          const float sc = score[size_t(i) * size_t(W) + size_t(j)];
          if (!std::isfinite(sc)) continue;
          sum = sum + sc;
          ++n;
        }
      }
      v.mapScale = n > 0 ? sum / float(n) : 0.0f;
    } else {
      v.mapScale = bestW;
    }
  } else {
    if (beta > 0.1f) {
      // Support without a usable total weight: the map cannot steer this step.
      LOG_EVERY_N(WARNING, 300) << "Controller: score-map cells of total weight " << SW
                                << "; the box values are used";
      beta = 0.0f;
    }
    // With too little support the last map values fade by a tenth per step, to less than half
    // after seven steps. They still enter the blend with the small share beta, so a brief gap
    // causes no jump.
    v.mapDx = mapDx * 0.9f;
    v.mapDy = mapDy * 0.9f;
    v.mapScale = mapScale * 0.9f;
  }

  // Only the result struct is written here; run() stores the kept values once they have proved
  // finite.
  res.ex = (1.0f - beta) * v.boxDx + beta * v.mapDx;
  res.ey = (1.0f - beta) * v.boxDy + beta * v.mapDy;
  res.s = (1.0f - beta) * v.boxScale + beta * v.mapScale;
  if (displayer) {
    datashared::ComPointInfo info;
    // The value -1 marks the summary record, since the records of single cells carry a position of
    // 0 or more.
    info.set_xypos(-1);
    info.add_xysw(res.ex);
    info.add_xysw(res.ey);
    info.add_xysw(res.s);
    info.add_xysw(SW);
    displayer->push(info);
  }
  return res;
}

bool SingleController::commonChain(float ex, float ey, float s, CtrlOut& out) {
  const ControllerArgs& a = *args;
  // Has to be taken before the first filter stage, which already changes state.
  const ChainState before = ChainState::of(*this);
  out.rawDx = ex;
  out.rawDy = ey;
  ex = filterStage(filters.dx, ex, a.dxKlfNoise);
  // The raw vertical error above keeps the sign of the input, while the filter, the dead zone and
  // the output work with the opposite one.
  ey = -ey;
  ey = filterStage(filters.dy, ey, a.dyKlfNoise);
  s = filterStage(filters.scale, s, a.scaleKlfNoise);
  // The adapters live as long as the process: taken once, not as a handle copy every frame.
  static GainAdapter* const adapterX = singleton_GainAdapter_X().get();
  static GainAdapter* const adapterY = singleton_GainAdapter_Y().get();
  // The adapters see the filtered error before the dead zone and the gains, so small errors that
  // the dead zone removes still reach them.
  adapterX->update(ex);
  adapterY->update(ey);
  ex = deadZone(ex, a.dxThyGapMin, a.dxThyGapMax, latchX);
  ey = deadZone(ey, a.dyThyGapMin, a.dyThyGapMax, latchY);
  ex = ex * a.gainDx;
  ey = ey * a.gainDy;
  if (a.dxDyKlfNoise >= 0.0f) {
    // The first step only creates the filters at the current point and lets both errors through
    // unchanged.
    if (!filters.point) {
      filters.point = std::make_shared<KLFPoint>();
      filters.point->x = secOrderAt(ex);
      filters.point->y = secOrderAt(ey);
    } else {
      float v;
      // The measurement is passed by value, so the same variable can also receive the filtered
      // position; the velocity is not used.
      filters.point->x->update(ex, a.dxDyKlfNoise, &ex, &v);
      filters.point->y->update(ey, a.dxDyKlfNoise, &ey, &v);
    }
  }
  out.dx = ex;
  out.dy = ey;
  out.scale = s;
  // The filters are tested as well as the outputs, because a covariance can overflow while the
  // output is still finite and would spoil the following steps.
  if (std::isfinite(ex) && std::isfinite(ey) && std::isfinite(s) && ChainState::finite(filters)) return true;
  before.restore(*this);
  return false;
}

void SingleController::resetTarget() {
  std::lock_guard<std::mutex> lk(mutex);
  // Dropping the filters makes the next step seed new ones from its own values, so nothing of the
  // former target's motion carries over. The arguments and the grid stay.
  filters = ControlFilters{};
  boxDx = boxDy = boxScale = 0.0f;
  mapDx = mapDy = mapScale = 0.0f;
  latchX = latchY = false;
}

FacePoints SingleController::getFacePoints(std::shared_ptr<BlobGeneral<float>> heatMaps,
                                           const std::vector<BoundBox<float>>& boxes) {
  FacePoints result;
  if (!heatMaps) return result;
  const MapGeometry g = checkedFaceMaps(*heatMaps);
  const int H = g.H, W = g.W;
  const size_t plane = size_t(H) * size_t(W);
  struct Peak {
    int i, j;
    float value;
  };
  // The order of the lists is the order of the map channels: noses, then leyes, then reyes.
  std::vector<Point<float>>* lists[3] = {&result.noses, &result.leyes, &result.reyes};
  for (int c = 0; c < 3; ++c) {
    const float* data = g.data + size_t(c) * plane;
    std::vector<Peak> peaks;
    for (int i = 0; i < H; ++i) {
      for (int j = 0; j < W; ++j) {
        const float v = data[size_t(i) * size_t(W) + size_t(j)];
        // A NaN fails this comparison and is left out, which also keeps the sort below well
        // defined.
        if (v > 0.4f) peaks.push_back({i, j, v});
      }
    }
    // Strongest first, because the selection below lets an earlier peak suppress later ones. Equal
    // values keep their row order, so the same maps give the same points.
    std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) { return x.value > y.value; });
    std::vector<Peak> kept;
    for (const Peak& p : peaks) {
      bool far = true;
      for (const Peak& k : kept) {
        // The distance is rows plus columns: a kept peak at (10, 10) removes one at (12, 12), at
        // distance 4, but not one at (12, 13), at distance 5.
        if (std::abs(p.i - k.i) + std::abs(p.j - k.j) <= 4) {
          far = false;
          break;
        }
      }
      if (far) kept.push_back(p);
    }
    // Points are cell centres as fractions of the map: column 31 of 64 gives 31.5 / 64, about
    // 0.492.
    for (const Peak& k : kept) lists[c]->emplace_back((float(k.j) + 0.5f) / float(W), (float(k.i) + 0.5f) / float(H));
  }
  if (displayer) {
    datashared::EyesNoseInfo info;
    for (const auto& p : result.leyes) {
      info.add_leyes(p.x);
      info.add_leyes(p.y);
    }
    for (const auto& p : result.reyes) {
      info.add_reyes(p.x);
      info.add_reyes(p.y);
    }
    for (const auto& p : result.noses) {
      info.add_noses(p.x);
      info.add_noses(p.y);
    }
    displayer->push(info);
  }
  return result;
}

// ---- Controller ----

Controller::Controller() : Controller(Options{}) {}

Controller::Controller(Options options) : TaskFuncTrivial(kControllerTaskKind), opts_(std::move(options)) {
  if (!opts_.params) opts_.params = singleton_ParamStore();
  const ControlHubView hub = opts_.hub ? opts_.hub() : ControlHubView{};
  // These sizes apply when the target type does not call for a score map; with one, the grid has
  // to match the network's blob, since each map is checked against it.
  int W = 64, H = 36;
  if (hub.targetType == 0) {
    const auto blob = singleton_NetworkDetail()->blob_get(kScoreMapBlob, true);
    const size_t n = blob->shape.size();
    CHECK(n >= 3) << "the score-map blob " << kScoreMapBlob << " has fewer than three shape entries";
    // In this blob the width is the second entry from the end and the height the third, unlike the
    // map given to run(), where height and width are the last two.
    W = blob->shape[n - 2];
    H = blob->shape[n - 3];
  }
  auto args = std::make_shared<SingleController::ControllerArgs>(SingleController::ControllerArgs::fetch(*opts_.params));
  SingleController::Ports ports;
  ports.hub = opts_.hub;
  ports.isVertical = opts_.isVertical;
  ports.gimbalLastScale = opts_.gimbalLastScale;
  ports.params = opts_.params;
  single = std::make_shared<SingleController>(std::move(args), W, H, std::move(ports));
  // Must follow construction directly, because the map path reads the cell centres without testing
  // that they exist.
  single->init(W, H);
}

Controller::~Controller() { single.reset(); }

CtrlOut Controller::run_once(const CtrlIn& in) { return single->run(in); }

FacePoints Controller::getFacePoints(std::shared_ptr<BlobGeneral<float>> heatMaps,
                                     const std::vector<BoundBox<float>>& boxes) {
  return single->getFacePoints(std::move(heatMaps), boxes);
}

namespace {
// Built once, on the first call, from the first caller's options or else the wired ones.
std::shared_ptr<Controller> controllerOnce(const Controller::Options* options) {
  // The options pointer is read only while the first call builds the controller, which takes a
  // copy, so a caller's options need not outlive the call. Options given to later calls are
  // ignored.
  static const std::shared_ptr<Controller> controller = [options] {
    LOG(INFO) << "singleton_Controller ctor";
    return std::make_shared<Controller>(options ? *options : ProcessOptions<Controller::Options>::get());
  }();
  return controller;
}
}  // namespace

std::shared_ptr<Controller> singleton_Controller() { return controllerOnce(nullptr); }

std::shared_ptr<Controller> singleton_Controller(const Controller::Options& options) { return controllerOnce(&options); }

// ---- target miss counter ----

namespace {
int32_t missCount = 0;  // one per-frame caller
}

bool check_if_target_is_missing(bool seen, TargetProperty& target) {
  // Asking for the options creates the process's controller if none exists yet, and with it fixes
  // the wired options.
  return check_if_target_is_missing(seen, target, singleton_Controller()->options().updateAlive);
}

bool check_if_target_is_missing(bool seen, TargetProperty& target,
                                const std::function<void(const TargetProperty&)>& updateAlive) {
  if (seen) {
    missCount = 0;
    return false;
  }
  const int32_t n = missCount + 1;
  // Thirty misses in a row are tolerated and the 31st reports the loss. The count then starts
  // again, so a target that stays away is reported once every 31 frames.
  if (n > 30) {
    missCount = 0;
    if (!target.alive) {
      LOG(ERROR) << "target " << target.id << " lost, but it has no alive record: nothing stored";
      return true;
    }
    // Cleared before the callback, so that the record handed over already says the target is gone.
    target.alive->alive = false;
    if (updateAlive)
      updateAlive(target);
    else
      LOG(ERROR) << "target " << target.id << " lost: no registry to store its alive record in";
    return true;
  }
  missCount = n;
  return false;
}
