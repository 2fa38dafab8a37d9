// The closed loop over the envelope of conditions (tests/TaskFunc/ClosedLoop.h, envelope()) on
// the shipped configuration (config/common/param_horizontal.json): one test case for each
// scenario whose goals name conditions beyond the tuned point; the case runs the scenario under
// each of those conditions (a child process each, the detector's first seed), prints its rows,
// and every goal must hold under every condition it names (or, where tuning cannot meet it,
// stay at the best the search reached: what ships). The tuned point itself is
// closed_loop_test's; the whole table, every scenario under every condition and several
// seeds, is the tuner's (closed_loop_tune envelope). Host trees only: under the board's
// emulator these runs would take too long, and the board build runs the same code through
// closed_loop_test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/TaskFunc/ClosedLoop.h"

namespace {

using namespace ctrlharness;

const std::string kShipped = std::string(TRK_SOURCE_DIR) + "/config/common/param_horizontal.json";

// The conditions beyond the tuned point that the scenario's goals name, in the envelope's order.
std::vector<std::string> conditionsOf(const std::string& id) {
  std::vector<std::string> out;
  for (const Condition& c : envelope())
    for (const Goal& g : goals())
      if (g.scenario == id && c.id != "tuned" &&
          std::find(g.conditions.begin(), g.conditions.end(), c.id) != g.conditions.end() &&
          std::find(out.begin(), out.end(), c.id) == out.end())
        out.push_back(c.id);
  return out;
}

std::vector<std::string> scenariosWithAnEnvelope() {
  std::vector<std::string> out;
  for (const Goal& g : goals())
    if (!conditionsOf(g.scenario).empty() && std::find(out.begin(), out.end(), g.scenario) == out.end())
      out.push_back(g.scenario);
  return out;
}

class Envelope : public ::testing::TestWithParam<std::string> {};

TEST_P(Envelope, GoalsHoldUnderEveryConditionTheyName) {
  const std::string id = GetParam();
  const std::vector<std::string> ids = conditionsOf(id);
  ASSERT_FALSE(ids.empty());
  std::vector<Scenario> ss;
  std::vector<Model> ms;
  ss.reserve(ids.size());
  ms.reserve(ids.size());
  for (const std::string& c : ids) {
    ss.push_back(condition(c).scenario(scenario(id)));
    ms.push_back(condition(c).model());
  }
  std::vector<ctrlharness::Run> runs;
  for (size_t i = 0; i < ids.size(); ++i) runs.push_back({&ss[i], &ms[i], kShipped, ""});
  std::vector<bool> ok;
  const std::vector<Metrics> got = runInChildren(runs, 4, &ok);
  std::printf("%s\n", tableHeader().c_str());
  std::map<std::string, Metrics> under;
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(ok[i]) << id << " under " << ids[i] << " failed";
    std::printf("%s\n", got[i].row(id, ids[i]).c_str());
    under[ids[i]] = got[i];
  }
  std::printf("%s\n", windows(scenario(id)).c_str());
  for (const Goal& g : goals()) {
    if (g.scenario != id) continue;
    for (const std::string& c : g.conditions) {
      if (c == "tuned") continue;
      EXPECT_TRUE(g.holdsAsShipped(under[c])) << id << " under " << c << ": " << g.what
                                              << (g.bestReached >= 0 ? " (as reached)" : "") << " ("
                                              << g.value(under[c]) << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ClosedLoop, Envelope, ::testing::ValuesIn(scenariosWithAnEnvelope()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
