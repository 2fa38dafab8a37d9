// closed_loop_tune: the closed loop's scenarios (tests/TaskFunc/ClosedLoop.h) for the one who
// tunes the tracking parameters. Run on demand from an optimised tree, never by CI:
//
//   closed_loop_tune table [--params FILE] [--trace DIR] [--jobs N] [--only ID,ID...]
//       every scenario on the ideal and the realistic model with the parameter file (default:
//       the shipped config/common/param_horizontal.json); prints the table and each scenario's
//       windows; with --trace each run's trace goes to DIR/<scenario>_<model>.csv
//       (scripts/plot-tracking draws them)
//   closed_loop_tune search [--params FILE] [--jobs N] [--passes N] [--seeds N] [--random N]
//                           [--out FILE]
//       searches the main parameters on the realistic model, starting from the file: one
//       parameter at a time over its candidate values, the others held, keeping a value when
//       it lowers the cost (the goals' shortfalls first, then the metrics themselves); when a
//       sweep finds nothing, --random N (default 40) moves of two or three parameters at once
//       by one candidate value each (seeded: a search repeats); passes repeat until neither
//       improves (at most --passes). Prints every candidate's metrics and
//       cost, then the chosen values, and writes the chosen file to --out (default
//       ./param_horizontal.tuned.json). A candidate is judged by its worst of --seeds detector
//       seeds (default 3; the first is the closed-loop test's), so that what is chosen does not
//       hang on one draw of the noise.
//
// Each run is a process of its own (the tracking objects read their parameters once).

#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TaskFunc/ClosedLoop.h"

using namespace ctrlharness;

namespace {

struct Args {
  std::string command;
  std::string params = std::string(TRK_SOURCE_DIR) + "/config/common/param_horizontal.json";
  std::string traceDir;
  std::string out = "param_horizontal.tuned.json";
  std::vector<std::string> only;
  int jobs = 4;
  int passes = 3;
  int seeds = 3;
  int randomMoves = 40;
};

int usage() {
  std::fprintf(stderr,
               "usage: closed_loop_tune table [--params FILE] [--trace DIR] [--jobs N] [--only ID,ID...]\n"
               "       closed_loop_tune search [--params FILE] [--jobs N] [--passes N] [--seeds N] [--random N]\n"
               "                               [--out FILE]\n");
  return 2;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string part; std::getline(ss, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

int table(const Args& a) {
  std::vector<Scenario> all = scenarios();
  std::vector<const Scenario*> chosen;
  for (const Scenario& s : all)
    if (a.only.empty() || std::find(a.only.begin(), a.only.end(), s.id) != a.only.end()) chosen.push_back(&s);
  const Model models[] = {Model::ideal(), Model::realistic()};
  std::vector<Run> runs;
  for (const Scenario* s : chosen)
    for (const Model& m : models)
      runs.push_back({s, &m, a.params, a.traceDir.empty() ? "" : a.traceDir + "/" + s->id + "_" + m.name + ".csv"});
  std::vector<bool> ok;
  const std::vector<Metrics> got = runInChildren(runs, a.jobs, &ok);
  std::printf("parameters: %s\n%s\n", a.params.c_str(), tableHeader().c_str());
  for (size_t i = 0; i < runs.size(); ++i)
    std::printf("%s%s\n", got[i].row(runs[i].scenario->id, runs[i].model->name).c_str(), ok[i] ? "" : "  (failed)");
  std::printf("\n");
  for (const Scenario* s : chosen) std::printf("%s\n", windows(*s).c_str());
  return std::all_of(ok.begin(), ok.end(), [](bool b) { return b; }) ? 0 : 1;
}

// ---- search ----

// A tuning knob: the parameters it sets together and the values it tries.
struct Knob {
  std::vector<std::string> names;
  std::vector<double> values;
};

std::vector<Knob> knobs() {
  return {
      {{"ComWorkSingle_Gain_Dx"}, {250, 300, 350, 400, 450, 500, 550, 600}},
      {{"ComWorkSingle_Gain_Dy"}, {100, 150, 200, 250, 300, 350}},
      {{"ComWorkSingle_DxThyGap_Min"}, {0, 0.002, 0.004, 0.006, 0.008}},
      {{"ComWorkSingle_DxThyGap_Max"}, {0, 0.006, 0.01, 0.014, 0.018, 0.025}},
      {{"ComWorkSingle_DyThyGap_Min"}, {0, 0.002, 0.004, 0.006, 0.008}},
      {{"ComWorkSingle_DyThyGap_Max"}, {0, 0.006, 0.01, 0.014, 0.018, 0.025}},
      {{"ComWorkSingle_Dx_KLF_Noise"}, {-1, 0.25, 0.5, 1, 2, 4, 8}},
      {{"ComWorkSingle_Dy_KLF_Noise"}, {-1, 0.25, 0.5, 1, 2, 4, 8}},
      {{"ComWorkSingle_DxDy_KLF_Noise"}, {-1, 0.25, 0.5, 1, 2, 4}},
      {{"ComWorkSingle_Scale_KLF_Noise"}, {-1, 1, 4, 10, 30}},
      {{"Scale_Gain_Factor"}, {1, 3, 5, 8, 12}},
      {{"Scale_Gain_Min"}, {0.3, 0.4, 0.5, 0.6, 0.7, 0.85, 1}},
      {{"Scale_Gain_Max"}, {0.8, 0.9, 1, 1.1, 1.25}},
      {{"Gimbal_Pan_Speed_Constraint_For_Target_Changement"}, {100, 150, 200, 250, 300, 350, 400}},
      {{"Gimbal_Pitch_Speed_Constraint_For_Target_Changement"}, {50, 100, 150, 200, 250}},
      {{"Gimbal_Mini_Speed"}, {0.2, 0.5, 1.0}},
      {{"AutoZoomControl_Threshold"}, {0.02, 0.05, 0.08, 0.1, 0.12}},
      {{"GainAdapter_Gain_X", "GainAdapter_Gain_Y"}, {1, 5, 10, 20, 40}},
      {{"GainAdapter_Trace_Samples_X", "GainAdapter_Trace_Samples_Y"}, {1, 5, 10, 20}},
      {{"GainAdapter_Trace_Noise_X", "GainAdapter_Trace_Noise_Y"}, {-1, 0.5, 2}},
      {{"GainAdapter_Offset_ThX", "GainAdapter_Offset_ThY"}, {0.02, 0.05, 0.1}},
      {{"GainAdapter_Offset_Gain_CoeffX", "GainAdapter_Offset_Gain_CoeffY"}, {0, 50, 200}},
  };
}

// The beyond-the-list speed mode must still track: its lag in the 10 deg/s pan, at most this.
constexpr double kBeyondListLag = 0.1;

struct Evaluation {
  double cost = 0;
  std::vector<Metrics> worst;  // per goal scenario, the run of the seed with the highest cost
};

class Searcher {
 public:
  explicit Searcher(const Args& a) : _a(a) {
    for (const Goal& g : goals())
      if (std::find(_ids.begin(), _ids.end(), g.scenario) == _ids.end()) _ids.push_back(g.scenario);
    _ids.push_back("pan10_mode6");
    for (uint32_t k = 0; k < uint32_t(_a.seeds); ++k) {
      Model m = Model::realistic();
      m.detector.seed += 7919 * k;  // the first is the closed-loop test's
      _models.push_back(m);
    }
    char tmpl[] = "/tmp/closed_loop_tune.XXXXXX";
    if (::mkdtemp(tmpl)) _dir = tmpl;
  }

  // Runs the goal scenarios with these parameters on every seed.
  Evaluation evaluate(const nlohmann::json& params) {
    const std::string file = _dir + "/candidate" + std::to_string(_count++) + ".json";
    std::ofstream(file) << params.dump(2);
    std::vector<Run> runs;
    for (const Model& m : _models)
      for (const std::string& id : _ids) runs.push_back({&scenario(id), &m, file, ""});
    std::vector<bool> ok;
    const std::vector<Metrics> got = runInChildren(runs, _a.jobs, &ok);
    std::remove(file.c_str());
    Evaluation best;
    best.cost = -1;
    for (size_t k = 0; k < _models.size(); ++k) {
      std::vector<Metrics> one(got.begin() + long(k * _ids.size()), got.begin() + long((k + 1) * _ids.size()));
      double c = 0;
      for (size_t i = 0; i < _ids.size(); ++i)
        if (!ok[k * _ids.size() + i]) c += 1e6;
      c += cost(one);
      if (c > best.cost) {
        best.cost = c;
        best.worst = one;
      }
    }
    return best;
  }

  const Metrics& of(const Evaluation& e, const std::string& id) const {
    return e.worst[size_t(std::find(_ids.begin(), _ids.end(), id) - _ids.begin())];
  }

  // The goals' shortfalls, heavily, then the goal metrics themselves, lightly (so that of two
  // configurations that meet every goal the one with more margin wins).
  double cost(const std::vector<Metrics>& ms) const {
    double c = 0;
    auto add = [&c](double v, double limit, bool strict) {
      const double scale = limit > 0 ? limit : 1.0;
      if (v > limit || (strict && v >= limit)) c += 10.0 * ((v - limit) / scale + 0.05);
      c += 0.02 * std::min(v / scale, 5.0);
    };
    for (const Goal& g : goals()) add(g.value(ms[index(g.scenario)]), g.limit, g.strict);
    const Metrics& beyond = ms[index("pan10_mode6")];
    add(beyond.lag < 0 ? 1e9 : beyond.lag, kBeyondListLag, false);
    return c;
  }

  std::string columns() const {
    std::string h;
    for (const Goal& g : goals()) h += " " + g.scenario + ":" + g.what.substr(0, 12);
    return h;
  }
  std::string values(const Evaluation& e) const {
    std::string out;
    char b[32];
    for (const Goal& g : goals()) {
      const double v = g.value(of(e, g.scenario));
      std::snprintf(b, sizeof b, " %s%.3g", g.holds(of(e, g.scenario)) ? "" : "!", v > 1e8 ? -1.0 : v);
      out += b;
    }
    std::snprintf(b, sizeof b, " mode6lag %.3f", of(e, "pan10_mode6").lag);
    return out + b;
  }

 private:
  size_t index(const std::string& id) const {
    return size_t(std::find(_ids.begin(), _ids.end(), id) - _ids.begin());
  }
  const Args& _a;
  std::vector<std::string> _ids;
  std::vector<Model> _models;
  std::string _dir;
  int _count = 0;
};

std::string show(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

int search(const Args& a) {
  nlohmann::json best;
  std::ifstream(a.params) >> best;
  Searcher s(a);
  std::printf("search from %s on the realistic model, %d seed(s); a value is: the goal's metric (! misses it)\n",
              a.params.c_str(), a.seeds);
  std::printf("goals:");
  for (const Goal& g : goals()) std::printf(" [%s: %s]", g.scenario.c_str(), g.what.c_str());
  std::printf(" [pan10_mode6: lag at most %.2f]\n", kBeyondListLag);
  Evaluation be = s.evaluate(best);
  std::printf("start                                              cost %8.3f%s\n", be.cost, s.values(be).c_str());
  std::fflush(stdout);
  const std::vector<Knob> ks = knobs();
  auto current = [&best](const Knob& k) { return best.contains(k.names[0]) ? best[k.names[0]].get<double>() : 0.0; };
  // Tries a candidate; keeps it when it costs less.
  auto trial = [&](const nlohmann::json& cand, const std::string& what) {
    const Evaluation e = s.evaluate(cand);
    const bool better = e.cost < be.cost - 1e-9;
    std::printf("%-53s cost %8.3f%s%s\n", what.c_str(), e.cost, s.values(e).c_str(), better ? "  <- kept" : "");
    std::fflush(stdout);
    if (better) {
      best = cand;
      be = e;
    }
    return better;
  };
  std::mt19937 rng(1);
  for (int pass = 0; pass < a.passes; ++pass) {
    bool improved = false;
    // One knob at a time over all its values.
    for (const Knob& k : ks) {
      const double now = current(k);
      for (double v : k.values) {
        if (v == now) continue;
        nlohmann::json cand = best;
        for (const std::string& n : k.names) cand[n] = v;
        improved = trial(cand, k.names[0] + " " + show(v)) || improved;
      }
    }
    // Then knobs that only pay together: two or three at once, each one value up or down.
    if (!improved) {
      for (int r = 0; r < a.randomMoves; ++r) {
        nlohmann::json cand = best;
        std::string what;
        const int n = 2 + int(rng() % 2);
        for (int j = 0; j < n; ++j) {
          const Knob& k = ks[rng() % ks.size()];
          const double now = cand.contains(k.names[0]) ? cand[k.names[0]].get<double>() : 0.0;
          size_t at = 0;  // the value nearest the current one
          for (size_t i = 1; i < k.values.size(); ++i)
            if (std::fabs(k.values[i] - now) < std::fabs(k.values[at] - now)) at = i;
          const int step = rng() % 2 ? 1 : -1;
          const long to = std::min(std::max(long(at) + step, 0L), long(k.values.size()) - 1);
          for (const std::string& name : k.names) cand[name] = k.values[size_t(to)];
          what += (what.empty() ? "" : ", ") + k.names[0] + " " + show(k.values[size_t(to)]);
        }
        if (cand == best) continue;
        improved = trial(cand, what) || improved;
      }
    }
    std::printf("pass %d: cost %.3f\n", pass + 1, be.cost);
    if (!improved) break;
  }
  std::ofstream(a.out) << best.dump(2) << "\n";
  std::printf("chosen (written to %s), cost %.3f%s\n", a.out.c_str(), be.cost, s.values(be).c_str());
  for (const Knob& k : knobs())
    for (const std::string& n : k.names)
      std::printf("  %s = %s\n", n.c_str(), best.contains(n) ? best[n].dump().c_str() : "(missing)");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  FLAGS_logtostderr = true;
  Args a;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  a.command = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& k = args[i];
    if (i + 1 >= args.size()) return usage();
    const std::string v = args[++i];
    if (k == "--params")
      a.params = v;
    else if (k == "--trace")
      a.traceDir = v;
    else if (k == "--out")
      a.out = v;
    else if (k == "--only")
      a.only = split(v);
    else if (k == "--jobs")
      a.jobs = std::max(1, std::atoi(v.c_str()));
    else if (k == "--random")
      a.randomMoves = std::max(0, std::atoi(v.c_str()));
    else if (k == "--seeds")
      a.seeds = std::max(1, std::atoi(v.c_str()));
    else if (k == "--passes")
      a.passes = std::max(1, std::atoi(v.c_str()));
    else
      return usage();
  }
  if (a.command == "table") return table(a);
  if (a.command == "search") return search(a);
  return usage();
}
