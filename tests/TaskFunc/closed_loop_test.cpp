// The closed loop on the shipped configuration (config/common/param_horizontal.json): each
// scenario of tests/TaskFunc/ClosedLoop runs on the ideal and on the realistic model, each
// run in a process of its own (a child of the test case), and prints its table rows with the
// windows its metrics are taken in. On the realistic model every scenario meets its goals at
// the tuned point (ClosedLoop's goals(); a few scenarios add checks of their own here); the
// goals under the envelope's other conditions are closed_loop_envelope_test's. The runs are
// deterministic (the detector's noise is seeded), so the goals are not timed tests.
//
// Run the program itself (not through ctest) to see the whole table at once; the tuner
// (closed_loop_tune) prints it faster from an optimised tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TaskFunc/ClosedLoop.h"
#include "tests/support/TempDir.h"

namespace {

using namespace ctrlharness;

const std::string kShipped = std::string(TRK_SOURCE_DIR) + "/config/common/param_horizontal.json";

// Runs the scenarios on both models in child processes and prints their rows; returns the
// metrics in the order ideal, realistic for each scenario.
std::vector<Metrics> runBoth(const std::vector<std::string>& ids) {
  static const Model ideal = Model::ideal(), realistic = Model::realistic();
  std::vector<ctrlharness::Run> runs;
  for (const std::string& id : ids) {
    runs.push_back({&scenario(id), &ideal, kShipped, ""});
    runs.push_back({&scenario(id), &realistic, kShipped, ""});
  }
  std::vector<bool> ok;
  const std::vector<Metrics> got = runInChildren(runs, 4, &ok);
  std::printf("%s\n", tableHeader().c_str());
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(ok[i]) << runs[i].scenario->id << " on the " << runs[i].model->name << " model failed";
    std::printf("%s\n", got[i].row(runs[i].scenario->id, runs[i].model->name).c_str());
  }
  for (const std::string& id : ids) std::printf("%s\n", windows(scenario(id)).c_str());
  return got;
}

void expectGoals(const std::string& id, const Metrics& m) {
  for (const Goal& g : goals())
    if (g.scenario == id && std::find(g.conditions.begin(), g.conditions.end(), "tuned") != g.conditions.end()) {
      EXPECT_TRUE(g.holdsAsShipped(m)) << id << ": " << g.what << " (" << g.value(m) << ")";
    }
}

class Scenarios : public ::testing::TestWithParam<std::string> {};

TEST_P(Scenarios, MeetItsGoalsOnTheRealisticModel) {
  const std::string id = GetParam();
  const std::vector<Metrics> both = runBoth({id});
  const Metrics& real = both[1];
  expectGoals(id, real);
  // Checks of the scenarios without goals of their own.
  if (id == "mirror") expectGoals("step20", real);  // mirrored, the pan turns the right way all the same
  if (id == "step20map" || id == "sit") {
    EXPECT_GE(real.centreS, 0.0) << id << ": never centred";
    EXPECT_LT(real.overshoot, 0.10) << id;
  }
  if (id == "pan30" || id == "walkaway10") {
    EXPECT_EQ(real.outFrames, 0) << id;
  }
  if (id == "lostfound") {
    EXPECT_GE(real.foundAt, 3.0) << "found again once the detector sees the person";
  }
}

INSTANTIATE_TEST_SUITE_P(ClosedLoop, Scenarios,
                         ::testing::Values("step20", "step5x4", "pan10", "pan30", "cross60", "backforth", "still",
                                           "walkaway", "walkaway10", "walktoward", "sit", "drop10", "lostfound",
                                           "mirror", "step20map", "step20bare", "walkstop"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The tracking speed modes on the 10 deg/s pan: the steady lag falls from mode 0 (the lazy
// pad's, the slowest) to mode 5 (the default), each distinctly; a mode beyond the list (the
// gain adapters) still tracks.
TEST(ClosedLoop, SpeedModesAreDistinctAndOrderedAndAModeBeyondTheListTracks) {
  std::vector<std::string> ids;
  for (int mode = 0; mode <= 6; ++mode) ids.push_back("pan10_mode" + std::to_string(mode));
  const std::vector<Metrics> both = runBoth(ids);
  std::vector<double> lag;
  for (size_t i = 0; i < ids.size(); ++i) lag.push_back(both[2 * i + 1].lag);
  for (int mode = 0; mode < 5; ++mode)
    EXPECT_GT(lag[size_t(mode)], lag[size_t(mode) + 1] * 1.05) << "mode " << mode << " against " << mode + 1;
  EXPECT_GE(lag[6], 0.0);
  EXPECT_LE(lag[6], 0.1) << "beyond the list";
  EXPECT_EQ(both[13].outFrames, 0) << "beyond the list";
}

// Two runs of the same scenario agree to the bit, noise and dropouts included, and the trace
// holds one line a frame.
TEST(ClosedLoop, RunsRepeatToTheBit) {
  TempDir dir("closed_loop");
  ASSERT_FALSE(dir.path().empty());
  const Model realistic = Model::realistic();
  const Scenario& s = scenario("drop10");
  std::vector<bool> ok;
  const std::vector<Metrics> got = runInChildren(
      {{&s, &realistic, kShipped, dir.path() + "/a.csv"}, {&s, &realistic, kShipped, dir.path() + "/b.csv"}}, 2, &ok);
  ASSERT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(got[0].row(s.id, "a"), got[1].row(s.id, "a"));
  EXPECT_EQ(std::memcmp(&got[0], &got[1], sizeof(Metrics)), 0);
  EXPECT_GT(got[0].missed, 0) << "frames were dropped";
  auto read = [](const std::string& f) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string a = read(dir.path() + "/a.csv");
  EXPECT_EQ(a, read(dir.path() + "/b.csv"));
  std::istringstream lines(a);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "t,ex,ey,cmd_yaw,cmd_pitch,yaw,pitch,yaw_speed,ratio,detected,size,band_lo,band_hi,det_ex,det_ey");
  int n = 0;
  while (std::getline(lines, line)) ++n;
  EXPECT_EQ(n, int(s.seconds / 0.033 + 0.5));
}

// A metric that was not taken (a window never entered, a step never settled) holds no goal:
// it reads -1, which is below every limit.
TEST(ClosedLoop, AGoalDoesNotHoldOnAMetricNotTaken) {
  const Metrics none;
  for (const Goal& g : goals()) {
    EXPECT_FALSE(g.holds(none)) << g.scenario << ": " << g.what;
    EXPECT_FALSE(g.holdsAsShipped(none)) << g.scenario << ": " << g.what;
  }
}

// Dropouts come in bursts of the detector's length: every run of frames without a detection
// in the trace is a whole number of bursts.
TEST(ClosedLoop, DropoutsComeInBursts) {
  TempDir dir("closed_loop");
  ASSERT_FALSE(dir.path().empty());
  Model bursty = Model::realistic();
  bursty.detector.dropProbability = 0.03f;
  bursty.detector.dropBurstFrames = 4;
  bool ok = false;
  const Metrics m = runInChild(scenario("pan10"), bursty, kShipped, dir.path() + "/t.csv", &ok);
  ASSERT_TRUE(ok);
  std::ifstream in(dir.path() + "/t.csv");
  std::string line;
  std::getline(in, line);
  std::vector<int> runs;
  int run = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string v; std::getline(ss, v, ',');) f.push_back(v);
    ASSERT_GE(f.size(), 10u);
    if (f[9] == "0") {
      ++run;
    } else if (run) {
      runs.push_back(run);
      run = 0;
    }
  }
  ASSERT_FALSE(runs.empty());
  int missed = run;  // a burst the run's end cut short counts, but not in bursts
  for (int r : runs) {
    EXPECT_EQ(r % 4, 0) << r;
    missed += r;
  }
  EXPECT_EQ(missed, m.missed);
  EXPECT_LE(m.lag, 0.04) << "the pan is still tracked";
}

}  // namespace

namespace {

using namespace ctrlharness;

// One trace line.
struct TraceRow {
  double t, ex, ey, detEx;
  bool detected;
};

std::vector<TraceRow> readTrace(const std::string& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  std::vector<TraceRow> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string v; std::getline(ss, v, ',');) f.push_back(v);
    if (f.size() < 15) return {};
    rows.push_back({std::stod(f[0]), std::stod(f[1]), std::stod(f[2]), std::stod(f[13]), f[9] == "1"});
  }
  return rows;
}

// The step's settling time is the start of the last run of frames inside the band (|error| <
// 0.02 on both axes) in the trace, not the first entry; without the slowdown and with the
// detector 4 frames late the first entry comes well before it.
TEST(ClosedLoop, SettleIsTheStartOfTheLastRunInsideTheBand) {
  TempDir dir("closed_loop");
  ASSERT_FALSE(dir.path().empty());
  const Condition& late = condition("late4");
  const Scenario s = late.scenario(scenario("step20bare"));
  const Model m = late.model();
  bool ok = false;
  const Metrics got = runInChild(s, m, kShipped, dir.path() + "/t.csv", &ok);
  ASSERT_TRUE(ok);
  const std::vector<TraceRow> rows = readTrace(dir.path() + "/t.csv");
  ASSERT_FALSE(rows.empty());
  double first = -1, last = -1;
  for (const TraceRow& r : rows) {
    const bool in = std::fabs(r.ex) < 0.02 && std::fabs(r.ey) < 0.02;
    if (in && first < 0) first = r.t;
    if (!in) last = -1;
    if (in && last < 0) last = r.t;
  }
  ASSERT_GE(last, 0.0) << "settles within the run";
  EXPECT_NEAR(got.centreS, first, 1e-6);
  EXPECT_NEAR(got.settleS, last, 1e-6);
  EXPECT_GT(got.settleS, got.centreS + 0.1) << "it rings through the band before it settles";
}

// The envelope's detector and frame conditions as the trace shows them: the frame period, the
// frames dropped right after the selection, and the centre noise's size and its correlation
// from one frame to the next (white at the tuned point, rho 0.9 under ar0.5).
TEST(ClosedLoop, EnvelopeConditionsShowInTheTrace) {
  struct Row {
    std::string condition;
    double frameS;
    int droppedFirst;
    double rhoMin, rhoMax;
  };
  const Row rows[] = {
      {"tuned", 0.033, 0, -0.25, 0.25},
      {"ar0.5", 0.033, 0, 0.75, 0.99},
      {"burst5", 0.033, 5, -0.25, 0.25},
      {"fps25", 0.040, 0, -0.25, 0.25},
  };
  TempDir dir("closed_loop");
  ASSERT_FALSE(dir.path().empty());
  std::vector<Scenario> ss;
  std::vector<Model> ms;
  for (const Row& r : rows) {
    ss.push_back(condition(r.condition).scenario(scenario("still")));
    ms.push_back(condition(r.condition).model());
  }
  std::vector<ctrlharness::Run> runs;
  for (size_t i = 0; i < ss.size(); ++i) runs.push_back({&ss[i], &ms[i], kShipped, dir.path() + "/" + rows[i].condition});
  std::vector<bool> ok;
  runInChildren(runs, 4, &ok);
  for (size_t i = 0; i < ss.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.condition);
    ASSERT_TRUE(ok[i]);
    const std::vector<TraceRow> t = readTrace(runs[i].traceFile);
    ASSERT_EQ(int(t.size()), int(ss[i].seconds / r.frameS + 0.5));
    EXPECT_NEAR(t[1].t - t[0].t, r.frameS, 1e-6);
    int dropped = 0;
    while (dropped < int(t.size()) && !t[size_t(dropped)].detected) ++dropped;
    EXPECT_EQ(dropped, r.droppedFirst);
    // The person stands still at the centre and the gimbal barely moves: the detection's error
    // less the true error of the frame it was taken from (2 frames before) is the noise.
    std::vector<double> n;
    for (size_t k = 2 + size_t(r.droppedFirst); k < t.size(); ++k) n.push_back(t[k].detEx - t[k - 2].ex);
    double mean = 0;
    for (double v : n) mean += v / double(n.size());
    double var = 0, cov = 0;
    for (size_t k = 0; k < n.size(); ++k) {
      var += (n[k] - mean) * (n[k] - mean);
      if (k) cov += (n[k] - mean) * (n[k - 1] - mean);
    }
    const double sd = std::sqrt(var / double(n.size())), rho = cov / var;
    EXPECT_GT(sd, 0.003);
    EXPECT_LT(sd, 0.008);
    EXPECT_GE(rho, r.rhoMin);
    EXPECT_LE(rho, r.rhoMax);
  }
}

}  // namespace
