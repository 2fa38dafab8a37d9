// closed_loop_tune: the closed loop's scenarios (tests/TaskFunc/ClosedLoop.h) for the one who
// tunes the tracking parameters. Run on demand from an optimised tree, never by CI:
//
//   closed_loop_tune table [--params FILE] [--trace DIR] [--jobs N] [--only ID,ID...]
//       every scenario on the ideal and the realistic model with the parameter file (default:
//       the shipped config/common/param_horizontal.json); prints the table and each scenario's
//       windows; with --trace each run's trace goes to DIR/<scenario>_<model>.csv
//       (scripts/plot-tracking draws them)
//   closed_loop_tune envelope [--params FILE] [--jobs N] [--seeds N] [--only ID,ID...]
//       every scenario under every condition of the envelope (ClosedLoop.h, envelope()), each
//       metric the worst of --seeds detector seeds (default 3); prints the rows condition by
//       condition, then the table of the goals' metrics, condition by metric (marked where a
//       goal misses its limit)
//   closed_loop_tune search [--params FILE] [--jobs N] [--passes N] [--seeds N] [--random N]
//                           [--out FILE] [--knobs NAME,NAME...]
//       searches the main parameters on the realistic model, starting from the file: one
//       parameter at a time over its candidate values, the others held, keeping a value when
//       it lowers the cost; when a sweep finds nothing, --random N (default 40) moves of two
//       or three different knobs at once by one candidate value each (seeded: a search repeats;
//       none with one knob); passes repeat until neither improves (at most --passes). A
//       candidate already evaluated is not run again. A candidate runs every goal's
//       scenario under every judged condition of the envelope on --seeds detector seeds
//       (default 3; the first is the closed-loop test's) and is judged by the worst seed of
//       each: the shortfalls of the goals under the conditions they name, heavily; their
//       shortfalls under the envelope's other conditions, much less; then the metrics themselves,
//       lightly (of two candidates that meet the same goals, the one with more margin wins).
//       Prints every candidate's cost and goal metrics (the worst over the conditions each
//       goal names), then the chosen values, and writes the chosen file to --out (default
//       ./param_horizontal.tuned.json; the best so far is written there at each gain).
//       --knobs limits the search to the knobs whose first parameter is named.
//
// --jobs (default 3) is the number of runs at a time. Each run is a process of its own (the
// tracking objects read their parameters once).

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
#include <set>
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
  std::vector<std::string> knobs;
  int jobs = 3;
  int passes = 3;
  int seeds = 3;
  int randomMoves = 40;
};

int usage() {
  std::fprintf(stderr,
               "usage: closed_loop_tune table [--params FILE] [--trace DIR] [--jobs N] [--only ID,ID...]\n"
               "       closed_loop_tune envelope [--params FILE] [--jobs N] [--seeds N] [--only ID,ID...]\n"
               "       closed_loop_tune search [--params FILE] [--jobs N] [--passes N] [--seeds N] [--random N]\n"
               "                               [--out FILE] [--knobs NAME,NAME...]\n");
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

// ---- the envelope ----

// The worst of several seeds' metrics, metric by metric: one that a seed did not reach (-1: a
// step never settled) is not reached; otherwise the largest.
Metrics worstOf(const std::vector<Metrics>& ms) {
  Metrics w = ms.front();
  auto worst = [](auto& into, auto v) { into = (into < 0 || v < 0) ? decltype(v)(-1) : std::max(into, v); };
  for (const Metrics& m : ms) {
    worst(w.centreS, m.centreS);
    worst(w.settleS, m.settleS);
    worst(w.overshoot, m.overshoot);
    worst(w.past, m.past);
    worst(w.reversalsAfter, m.reversalsAfter);
    worst(w.lag, m.lag);
    worst(w.rms, m.rms);
    worst(w.yawRevPerS, m.yawRevPerS);
    worst(w.pitchRevPerS, m.pitchRevPerS);
    worst(w.yawSd, m.yawSd);
    worst(w.pitchSd, m.pitchSd);
    worst(w.outFrames, m.outFrames);
    worst(w.zoomOutS, m.zoomOutS);
    worst(w.zoomReversals, m.zoomReversals);
    worst(w.missed, m.missed);
  }
  return w;
}

// Scenarios under the envelope's conditions on several detector seeds, one process a run.
class EnvelopeRuns {
 public:
  using Key = std::pair<std::string, std::string>;  // scenario, condition
  EnvelopeRuns(const std::vector<std::string>& ids, bool judgedOnly, int seeds) {
    for (const Condition& c : envelope()) {
      if (judgedOnly && !c.judged) continue;
      for (const std::string& id : ids) {
        if (!c.appliesTo(scenario(id))) continue;
        _keys.push_back({id, c.id});
        _scenarios.push_back(c.scenario(scenario(id)));
        for (int k = 0; k < seeds; ++k) _models.push_back(c.model(k));
      }
    }
    _seeds = seeds;
  }
  const std::vector<Key>& keys() const { return _keys; }

  // The worst seed of each (scenario, condition); ok is false when a run failed.
  std::map<Key, Metrics> run(const std::string& paramsFile, int jobs, bool* ok) const {
    std::vector<Run> runs;
    for (size_t i = 0; i < _keys.size(); ++i)
      for (int k = 0; k < _seeds; ++k) runs.push_back({&_scenarios[i], &_models[i * size_t(_seeds) + size_t(k)], paramsFile, ""});
    std::vector<bool> good;
    const std::vector<Metrics> got = runInChildren(runs, jobs, &good);
    *ok = std::all_of(good.begin(), good.end(), [](bool b) { return b; });
    std::map<Key, Metrics> out;
    for (size_t i = 0; i < _keys.size(); ++i)
      out[_keys[i]] = worstOf(std::vector<Metrics>(got.begin() + long(i) * _seeds, got.begin() + long(i + 1) * _seeds));
    return out;
  }

 private:
  std::vector<Key> _keys;
  std::vector<Scenario> _scenarios;
  std::vector<Model> _models;
  int _seeds = 1;
};

bool names(const Goal& g, const std::string& condition) {
  return std::find(g.conditions.begin(), g.conditions.end(), condition) != g.conditions.end();
}

std::string cellValue(double v) {
  char b[32];
  if (v >= 1e8)
    return "never";
  std::snprintf(b, sizeof b, "%.3g", v);
  return b;
}

int envelopeTable(const Args& a) {
  std::vector<std::string> ids;
  for (const Scenario& s : scenarios())
    if (a.only.empty() || std::find(a.only.begin(), a.only.end(), s.id) != a.only.end()) ids.push_back(s.id);
  const EnvelopeRuns runs(ids, false, a.seeds);
  bool ok = false;
  const std::map<EnvelopeRuns::Key, Metrics> got = runs.run(a.params, a.jobs, &ok);
  std::printf("parameters: %s, the worst of %d seed(s)\n", a.params.c_str(), a.seeds);
  for (const Condition& c : envelope()) {
    std::printf("\n%s: %s%s\n%s\n", c.id.c_str(), c.title.c_str(), c.judged ? "" : " (not judged)",
                tableHeader().c_str());
    for (const std::string& id : ids)
      if (got.count({id, c.id})) std::printf("%s\n", got.at({id, c.id}).row(id, c.id).c_str());
  }
  // The goals' metrics, condition by metric: ! a goal that names the condition misses it,
  // ~ misses it but holds the best reached, * over the goal's limit under a condition it does
  // not name.
  std::printf("\ngoals:\n");
  const std::vector<Goal> gs = goals();
  std::vector<size_t> shown;
  for (size_t i = 0; i < gs.size(); ++i)
    if (std::find(ids.begin(), ids.end(), gs[i].scenario) != ids.end()) {
      shown.push_back(i);
      std::printf("  g%zu %s: %s (under %zu condition(s))\n", i + 1, gs[i].scenario.c_str(), gs[i].what.c_str(),
                  gs[i].conditions.size());
    }
  std::printf("%-10s", "condition");
  for (size_t i : shown) std::printf(" %8s", ("g" + std::to_string(i + 1)).c_str());
  std::printf("\n");
  for (const Condition& c : envelope()) {
    std::printf("%-10s", c.id.c_str());
    for (size_t i : shown) {
      const Goal& g = gs[i];
      auto it = got.find({g.scenario, c.id});
      if (it == got.end()) {
        std::printf(" %8s", "");
        continue;
      }
      const double v = g.value(it->second);
      const std::string mark = g.holds(it->second)           ? ""
                               : !names(g, c.id)               ? "*"
                               : g.holdsAsShipped(it->second) ? "~"
                                                               : "!";
      std::printf(" %8s", (mark + cellValue(v)).c_str());
    }
    std::printf("\n");
  }
  std::printf("\n");
  for (const std::string& id : ids) std::printf("%s\n", windows(scenario(id)).c_str());
  return ok ? 0 : 1;
}

// ---- search ----

// A tuning knob: the parameters it sets together and the values it tries.
struct Knob {
  std::vector<std::string> names;
  std::vector<double> values;
};

// The size gain first (what the envelope's distances move most), then the rest of the pan
// loop, then the vertical loop, the zoom and the gain adapters.
std::vector<Knob> knobs() {
  return {
      {{"Scale_Gain_Min"}, {0.3, 0.4, 0.5, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 1}},
      {{"Scale_Gain_Factor"}, {1, 3, 5, 8, 12, 20, 40}},
      {{"Scale_Gain_Max"}, {0.8, 0.9, 1, 1.1, 1.25, 1.4}},
      {{"ComWorkSingle_Gain_Dx"}, {250, 300, 350, 400, 450, 500, 550, 600, 650, 700}},
      {{"Gimbal_Pan_Speed_Constraint_For_Target_Changement"}, {100, 150, 200, 250, 300, 350, 400}},
      {{"ComWorkSingle_DxThyGap_Min"}, {0, 0.002, 0.004, 0.006, 0.008, 0.01}},
      {{"ComWorkSingle_DxThyGap_Max"}, {0, 0.006, 0.01, 0.014, 0.018, 0.025, 0.03, 0.035, 0.04}},
      {{"ComWorkSingle_Dx_KLF_Noise"}, {-1, 0.25, 0.5, 1, 2, 4, 8}},
      {{"ComWorkSingle_DxDy_KLF_Noise"}, {-1, 0.25, 0.5, 1, 2, 4}},
      {{"Gimbal_Mini_Speed"}, {0.2, 0.5, 1.0}},
      {{"ComWorkSingle_Gain_Dy"}, {100, 150, 200, 250, 300, 350}},
      {{"ComWorkSingle_DyThyGap_Min"}, {0, 0.002, 0.004, 0.006, 0.008, 0.01}},
      {{"ComWorkSingle_DyThyGap_Max"}, {0, 0.006, 0.01, 0.014, 0.018, 0.025, 0.03, 0.035, 0.04}},
      {{"ComWorkSingle_Dy_KLF_Noise"}, {-1, 0.25, 0.5, 1, 2, 4, 8}},
      {{"Gimbal_Pitch_Speed_Constraint_For_Target_Changement"}, {50, 100, 150, 200, 250}},
      {{"ComWorkSingle_Scale_KLF_Noise"}, {-1, 1, 4, 10, 30}},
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
  std::map<EnvelopeRuns::Key, Metrics> worst;  // per goal scenario and condition, the worst seed
};

class Searcher {
 public:
  explicit Searcher(const Args& a) : _a(a), _runs(goalScenarios(), true, a.seeds) {
    char tmpl[] = "/tmp/closed_loop_tune.XXXXXX";
    if (::mkdtemp(tmpl)) _dir = tmpl;
  }
  size_t runsPerCandidate() const { return _runs.keys().size() * size_t(_a.seeds); }

  // Runs the goal scenarios under every judged condition on every seed.
  Evaluation evaluate(const nlohmann::json& params) {
    const std::string file = _dir + "/candidate" + std::to_string(_count++) + ".json";
    std::ofstream(file) << params.dump(2);
    bool ok = false;
    Evaluation e;
    e.worst = _runs.run(file, _a.jobs, &ok);
    std::remove(file.c_str());
    e.cost = cost(e.worst) + (ok ? 0.0 : 1e6);
    return e;
  }

  // Per goal and condition: the shortfall relative to the limit, ten times (at most 10) under a
  // condition the goal names, a fifth (at most 2) under the envelope's other judged conditions,
  // so that the goals where they are asserted come first and the rest of the envelope decides
  // between candidates that meet them alike; then the metric itself, lightly, under the
  // conditions the goal names (of two candidates that meet the same goals the one with more
  // margin wins).
  double cost(const std::map<EnvelopeRuns::Key, Metrics>& worst) const {
    double c = 0;
    auto add = [&c](double v, double limit, bool strict, bool named) {
      const double scale = limit > 0 ? limit : 1.0;
      if (v > limit || (strict && v >= limit))
        c += named ? 10.0 * (std::min((v - limit) / scale, 10.0) + 0.05) : 0.2 * (std::min((v - limit) / scale, 2.0) + 0.05);
      if (named) c += 0.02 * std::min(v / scale, 5.0);
    };
    for (const Goal& g : goals())
      for (const auto& [key, m] : worst)
        if (key.first == g.scenario) add(g.value(m), g.limit, g.strict, names(g, key.second));
    for (const auto& [key, m] : worst)
      if (key.first == "pan10_mode6") add(m.lag < 0 ? 1e9 : m.lag, kBeyondListLag, false, key.second == "tuned");
    return c;
  }

  // Per goal, its worst value over the conditions it names; then the count of (goal,
  // condition) pairs of the envelope's other judged conditions that miss the limit.
  std::string values(const Evaluation& e) const {
    std::string out;
    char b[48];
    int missedElsewhere = 0;
    for (const Goal& g : goals()) {
      double worst = -1;
      bool holds = true;
      for (const auto& [key, m] : e.worst) {
        if (key.first != g.scenario) continue;
        if (!names(g, key.second)) {
          missedElsewhere += g.holds(m) ? 0 : 1;
          continue;
        }
        worst = std::max(worst, g.value(m));
        holds = holds && g.holds(m);
      }
      std::snprintf(b, sizeof b, " %s%s", holds ? "" : "!", cellValue(worst).c_str());
      out += b;
    }
    const auto mode6 = e.worst.find({"pan10_mode6", "tuned"});
    std::snprintf(b, sizeof b, " mode6lag %.3f elsewhere %d", mode6 == e.worst.end() ? -1.0 : mode6->second.lag,
                  missedElsewhere);
    return out + b;
  }

 private:
  static std::vector<std::string> goalScenarios() {
    std::vector<std::string> ids;
    for (const Goal& g : goals())
      if (std::find(ids.begin(), ids.end(), g.scenario) == ids.end()) ids.push_back(g.scenario);
    ids.push_back("pan10_mode6");
    return ids;
  }
  const Args& _a;
  EnvelopeRuns _runs;
  std::string _dir;
  int _count = 0;
};

std::string show(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

// A candidate's identity in the search: the values of every knob's parameters, as numbers (a file
// may hold 600 where a candidate holds 600.0).
std::string triedKey(const nlohmann::json& params) {
  std::string key;
  char b[40];
  for (const Knob& k : knobs())
    for (const std::string& n : k.names) {
      if (params.contains(n) && params[n].is_number())
        std::snprintf(b, sizeof b, "%.17g,", params[n].get<double>());
      else
        std::snprintf(b, sizeof b, "-,");
      key += b;
    }
  return key;
}

int search(const Args& a) {
  nlohmann::json best;
  std::ifstream(a.params) >> best;
  Searcher s(a);
  std::printf("search from %s over the envelope, %d seed(s), %zu runs a candidate; a value is: the goal's metric,\n"
              "the worst under the conditions it names (! misses it); elsewhere: (goal, condition) pairs of the\n"
              "other judged conditions over the limit\n",
              a.params.c_str(), a.seeds, s.runsPerCandidate());
  std::printf("goals:");
  for (const Goal& g : goals()) {
    std::printf(" [%s: %s under", g.scenario.c_str(), g.what.c_str());
    for (const std::string& c : g.conditions) std::printf(" %s", c.c_str());
    std::printf("]");
  }
  std::printf(" [pan10_mode6: lag at most %.2f]\n", kBeyondListLag);
  Evaluation be = s.evaluate(best);
  std::printf("start                                              cost %8.3f%s\n", be.cost, s.values(be).c_str());
  std::fflush(stdout);
  std::vector<Knob> ks;
  for (const Knob& k : knobs())
    if (a.knobs.empty() || std::find(a.knobs.begin(), a.knobs.end(), k.names[0]) != a.knobs.end()) ks.push_back(k);
  auto current = [&best](const Knob& k) { return best.contains(k.names[0]) ? best[k.names[0]].get<double>() : 0.0; };
  // Every candidate evaluated so far (the start included), by its knobs' values: a candidate
  // the sweep or a random move comes back to is not run again (it could not gain either).
  std::set<std::string> tried{triedKey(best)};
  int repeats = 0;
  // Tries a candidate; keeps it when it costs less.
  auto trial = [&](const nlohmann::json& cand, const std::string& what) {
    if (!tried.insert(triedKey(cand)).second) {
      ++repeats;
      return false;
    }
    const Evaluation e = s.evaluate(cand);
    const bool better = e.cost < be.cost - 1e-9;
    std::printf("%-53s cost %8.3f%s%s\n", what.c_str(), e.cost, s.values(e).c_str(), better ? "  <- kept" : "");
    std::fflush(stdout);
    if (better) {
      best = cand;
      be = e;
      std::ofstream(a.out) << best.dump(2) << "\n";  // the best so far, should the search be cut short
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
    // Then knobs that only pay together: two or three different ones at once, each one value up
    // or down. With one knob there is no such move: its sweep has tried every value.
    if (!improved && ks.size() < 2)
      std::printf("no random moves: one knob, every value of it tried\n");
    if (!improved && ks.size() >= 2) {
      for (int r = 0; r < a.randomMoves; ++r) {
        nlohmann::json cand = best;
        std::string what;
        const size_t n = std::min(size_t(2 + rng() % 2), ks.size());
        std::vector<bool> moved(ks.size(), false);
        for (size_t j = 0; j < n; ++j) {
          size_t pick = rng() % ks.size();
          while (moved[pick]) pick = rng() % ks.size();
          moved[pick] = true;
          const Knob& k = ks[pick];
          const double now = cand.contains(k.names[0]) ? cand[k.names[0]].get<double>() : 0.0;
          size_t at = 0;  // the value nearest the current one
          for (size_t i = 1; i < k.values.size(); ++i)
            if (std::fabs(k.values[i] - now) < std::fabs(k.values[at] - now)) at = i;
          const int step = rng() % 2 ? 1 : -1;
          const long to = std::min(std::max(long(at) + step, 0L), long(k.values.size()) - 1);
          for (const std::string& name : k.names) cand[name] = k.values[size_t(to)];
          what += (what.empty() ? "" : ", ") + k.names[0] + " " + show(k.values[size_t(to)]);
        }
        improved = trial(cand, what) || improved;
      }
    }
    std::printf("pass %d: cost %.3f (%d candidate(s) tried before, not run again)\n", pass + 1, be.cost, repeats);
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
    else if (k == "--knobs")
      a.knobs = split(v);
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
  if (!std::ifstream(a.params)) {  // a missing file reads every parameter as 0: nothing would track
    std::fprintf(stderr, "closed_loop_tune: cannot read the parameter file %s\n", a.params.c_str());
    return 2;
  }
  if (a.command == "table") return table(a);
  if (a.command == "envelope") return envelopeTable(a);
  if (a.command == "search") return search(a);
  return usage();
}
