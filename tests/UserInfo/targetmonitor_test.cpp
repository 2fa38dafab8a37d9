// The target checker's window and verdict, and the validity monitor's configuration, verdict,
// warnings and loss.

#include <glog/logging.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "UserInfo/TargetMonitor.h"
#include "platform/config/ParamStore.h"
#include "tests/Device/GimbalFixture.h"

using trktest::LogCapture;

namespace {

// Applies a script to a checker: 'P' pass, 'F' fail, 'X' reset, a digit: resize to it.
// Returns the verdict after each step.
std::string play(TargetChecker& c, const std::string& script) {
  // Holds one letter per script step, so a verdict string lines up with its script position by
  // position. An 'X' or a digit also adds a letter, which shows whether the verdict moves without
  // a new sample.
  std::string out;
  for (char op : script) {
    if (op == 'P' || op == 'F')
      c.update(op == 'P');
    else if (op == 'X')
      c.reset();
    else
      c.resize(op - '0');
    // Anything other than P, F or X has been taken as a digit, so a script can ask for sizes 0 to
    // 9 only.
    out += c.alive() ? 'a' : '-';
  }
  return out;
}

// Loads the process's parameter store from a JSON text (first load wins).
void loadParams(const std::string& text) {
  // mkstemp writes the generated name over the X's in place, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/monitor_params.XXXXXX";
  const int fd = ::mkstemp(tmpl);
  // A failure here returns from this helper alone; the calling test would carry on with whatever
  // store it has.
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the store opens it by name.
  std::ofstream(tmpl) << text;
  // The file is unlinked right after this call, so the store has to read the text during it.
  singleton_ParamStore(tmpl, false, 0);
  ::unlink(tmpl);
}

}  // namespace

TEST(TargetChecker, WindowScripts) {
  // The script is played on a fresh checker of the given size; held is the number of samples left
  // in its window afterwards, which need not equal the last size asked for.
  struct Row {
    const char* what;
    int size;
    const char* script;
    const char* verdicts;
    size_t held;
  };
  // The verdict changes only when an update leaves the window full: dead if all its samples
  // failed, alive otherwise. In "FFF5PP" the third F kills the rule, the resize to 5 and the
  // fourth sample leave it dead, and the fifth sample fills the window and revives it. In
  // "FFFFFFFFP3F" the last update trims nine samples to F, P, F, and that one pass keeps the rule
  // alive.
  const std::vector<Row> rows = {
      {"all-failed full window", 3, "FFFPFFF", "aa-aaa-", 3},
      {"longer window refills before deciding", 3, "FFF5PP", "aa---a", 5},
      {"shorter window trims at the next update", 9, "PPPPPPPPP3", "aaaaaaaaaa", 9},
      {"...and decides on it", 9, "FFFFFFFFP3F", "aaaaaaaaaaa", 3},
      {"reset on a dead rule", 3, "FFFXFFF", "aa-aaa-", 3},
      {"a size below 1 is refused by resize", 3, "FF0FP", "aaa-a", 3},
      {"a pass anywhere keeps it alive", 4, "PFFFFFFF", "aaaa----", 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TargetChecker c(true, r.size);
    EXPECT_EQ(play(c, r.script), r.verdicts);
    EXPECT_EQ(c.window.size(), r.held);
  }
  // Ten samples held, resized to 3: nothing changes until the next update, which keeps 3.
  TargetChecker c(true, 10);
  // Only the ten stored samples matter here, so the verdicts are dropped.
  play(c, "PPPPPPPPPP");
  c.resize(3);
  EXPECT_EQ(c.window.size(), 10u);
  c.update(false);
  EXPECT_EQ(c.window.size(), 3u);
  // The newest sample sits at the back and trimming takes from the front: two old passes stay,
  // followed by the failure just added.
  EXPECT_EQ(c.window, (std::vector<bool>{true, true, false}));
}

TEST(TargetChecker, ZeroWindowKeepsNoSamples) {
  // The constructor keeps a size of 0 or below as given, while resize refuses one. Such a checker
  // ignores its samples and stays alive.
  for (int size : {0, -4}) {
    TargetChecker c(true, size);
    EXPECT_EQ(play(c, "FFFFP"), "aaaaa");
    EXPECT_TRUE(c.window.empty());
    EXPECT_EQ(c.loss_score(), 0.0f);
    c.resize(-1);
    // The refused resize leaves the original 0 or -4 in place rather than clamping it.
    EXPECT_EQ(c.window_size.load(), size);
    c.resize(2);
    // A valid size brings the rule to life. The failures played before were not kept, so two new
    // ones are needed to fill the window and kill it.
    EXPECT_EQ(play(c, "FF"), "a-");
  }
}

TEST(TargetChecker, LossScore) {
  TargetChecker on(true, 3);
  EXPECT_EQ(on.loss_score(), 0.0f);
  play(on, "PF");
  // The score is the share of failures among the samples held, not among the window size: one of
  // two gives 0.5 although the window has room for three.
  EXPECT_EQ(on.loss_score(), 0.5f);
  play(on, "FFF");
  EXPECT_EQ(on.loss_score(), 1.0f);
  on.reset();
  EXPECT_EQ(on.loss_score(), 0.0f);
  EXPECT_TRUE(on.alive());

  TargetChecker off(false, 3);
  // A disabled checker still collects samples and can go dead; being disabled only takes its loss
  // out, as the next check shows.
  EXPECT_EQ(play(off, "FFF"), "aa-");
  EXPECT_EQ(off.loss_score(), 0.0f);
}

TEST(TargetMonitor, EmptyStoreGivesDisabledRules) {
  // The constructor takes its settings from the process-wide store, so the defaults below hold
  // only if nothing has loaded that store earlier in this process.
  TargetMonitor m;
  const TargetChecker* five[] = {m.score_response.get(), m.target_size.get(), m.target_aspect_ratio.get(),
                                 m.target_cov_detect_boxes.get(), m.target_drift_to_ref_position.get()};
  for (const TargetChecker* c : five) {
    EXPECT_FALSE(c->enable.load());
    EXPECT_EQ(c->window_size.load(), 0);
  }
  EXPECT_FALSE(m.target_keep_outside_ref_position->enable.load());
  // This rule differs from the other five: its window is 150 even without parameters, so it is
  // checked apart from them.
  EXPECT_EQ(m.target_keep_outside_ref_position->window_size.load(), 150);
  EXPECT_EQ(m.target_size->min_size, 0.0f);
  EXPECT_EQ(m.target_aspect_ratio->min_val, 0.0f);
  EXPECT_EQ(m.target_aspect_ratio->max_val, 0.0f);
  EXPECT_EQ(m.target_cov_detect_boxes->min_cov, 0.0f);
  EXPECT_EQ(m.target_drift_to_ref_position->min_pitch_drift, 0.0f);
  EXPECT_EQ(m.target_drift_to_ref_position->min_pan_drift, 0.0f);
  EXPECT_FALSE(m.target_drift_to_ref_position->is_or);
  EXPECT_EQ(m.target_keep_outside_ref_position->ave_speed_calc_buffer_size, 0);
  EXPECT_EQ(m.target_keep_outside_ref_position->max_ave_speed, 0.0f);
  // Samples for the unsized rules are ignored: the monitor stays valid.
  for (int i = 0; i < 5; ++i) m.target_size->update(false);
  EXPECT_TRUE(m.isAlive());
  EXPECT_EQ(m.loss_score(), 0.0f);
}

TEST(TargetMonitor, ConfiguredRulesWarningsAndLoss) {
  // Integer settings are given as fractions to pin truncation toward zero: 2.7 becomes a window of
  // 2 and 12.9 a buffer of 12. A flag is on only if the truncated value is above zero, so 1.9 is
  // on, while 0.5 and -1 are off.
  loadParams(R"({
    "TargetMonitor_ScoreResponse_Enable": 1.9, "TargetMonitor_ScoreResponse_Size": 2.7,
    "TargetMonitor_TargetSize_Enable": 1.0, "TargetMonitor_TargetSize_Size": 4, "TargetMonitor_TargetSize_MinSize": 0.05,
    "TargetMonitor_TargetAspectRatio_Enable": 0.5, "TargetMonitor_TargetAspectRatio_Size": 3,
    "TargetMonitor_TargetAspectRatio_MinVal": 0.2, "TargetMonitor_TargetAspectRatio_MaxVal": 1.5,
    "TargetMonitor_TargetCovDetBoxes_Enable": 1, "TargetMonitor_TargetCovDetBoxes_Size": 2,
    "TargetMonitor_TargetCovDetBoxes_MinCov": 0.6,
    "TargetMonitor_PosDrift_Enable": -1, "TargetMonitor_PosDrift_Size": 3,
    "TargetMonitor_PosDrift_MinPitchDrift": 10.5, "TargetMonitor_PosDrift_MinPanDrift": 20.25,
    "TargetMonitor_PosDrift_IsOR": 0.5,
    "TargetMonitor_KeepOutside_Enable": 1, "TargetMonitor_KeepOutside_MaxAveSpeed": 3.5,
    "TargetMonitor_KeepOutside_AveSpeedCalcBufferSize": 12.9
  })");
  // Capturing has to start before the first singleton call, or the constructor's log line would be
  // missed.
  LogCapture logs;
  std::shared_ptr<TargetMonitor> m = singleton_TargetMonitor();
  EXPECT_EQ(singleton_TargetMonitor(), m);
  EXPECT_EQ(logs.count("singleton_TargetMonitor ctor"), 1u);

  EXPECT_TRUE(m->score_response->enable.load());
  EXPECT_EQ(m->score_response->window_size.load(), 2);
  EXPECT_TRUE(m->target_size->enable.load());
  EXPECT_EQ(m->target_size->window_size.load(), 4);
  EXPECT_FLOAT_EQ(m->target_size->min_size, 0.05f);
  EXPECT_FALSE(m->target_aspect_ratio->enable.load());  // 0.5 truncates to 0
  EXPECT_FLOAT_EQ(m->target_aspect_ratio->min_val, 0.2f);
  EXPECT_FLOAT_EQ(m->target_aspect_ratio->max_val, 1.5f);
  EXPECT_TRUE(m->target_cov_detect_boxes->enable.load());
  EXPECT_FLOAT_EQ(m->target_cov_detect_boxes->min_cov, 0.6f);
  EXPECT_FALSE(m->target_drift_to_ref_position->enable.load());
  EXPECT_FLOAT_EQ(m->target_drift_to_ref_position->min_pitch_drift, 10.5f);
  EXPECT_FLOAT_EQ(m->target_drift_to_ref_position->min_pan_drift, 20.25f);
  EXPECT_FALSE(m->target_drift_to_ref_position->is_or);
  EXPECT_TRUE(m->target_keep_outside_ref_position->enable.load());
  EXPECT_EQ(m->target_keep_outside_ref_position->window_size.load(), 150);
  EXPECT_EQ(m->target_keep_outside_ref_position->ave_speed_calc_buffer_size, 12);
  EXPECT_FLOAT_EQ(m->target_keep_outside_ref_position->max_ave_speed, 3.5f);

  // All alive: true, no warning.
  logs.clear();
  EXPECT_TRUE(m->isAlive());
  EXPECT_FALSE(logs.has("Target Validity Check Failed"));

  // The size rule and the (disabled) drift rule dead: two warnings in member order.
  for (int i = 0; i < 4; ++i) m->target_size->update(false);
  for (int i = 0; i < 3; ++i) m->target_drift_to_ref_position->update(false);
  EXPECT_FALSE(m->isAlive());
  EXPECT_EQ(logs.count("Target Validity Check Failed: Target Size Check failed.", google::GLOG_WARNING), 1u);
  EXPECT_EQ(logs.count("Target Validity Check Failed: Target Position Drift Check failed.", google::GLOG_WARNING), 1u);
  EXPECT_EQ(logs.count("Target Validity Check Failed"), 2u);
  // The size rule has four failures out of four. The drift rule is just as full of failures but is
  // disabled, so it adds a warning and no loss.
  EXPECT_EQ(m->loss_score(), 1.0f);

  // Losses 0, 0.25, (disabled), 0.5, (disabled), 0.1: the largest is 0.5.
  m->target_size->reset();
  m->target_drift_to_ref_position->reset();
  // After the reset these four samples fill the window exactly: one failure in four gives 0.25,
  // and the passes keep the rule alive.
  for (bool s : {true, true, true, false}) m->target_size->update(s);
  for (bool s : {true, false}) m->target_cov_detect_boxes->update(s);
  // Three failures fill this window, so the disabled aspect ratio rule is now dead. It gets no
  // further samples and accounts for one of the four warnings counted below.
  for (bool s : {false, false, false}) m->target_aspect_ratio->update(s);
  for (int i = 0; i < 10; ++i) m->target_keep_outside_ref_position->update(i != 0);
  EXPECT_FLOAT_EQ(m->loss_score(), 0.5f);

  // Every other text, in member order.
  logs.clear();
  for (int i = 0; i < 2; ++i) m->score_response->update(false);
  for (int i = 0; i < 2; ++i) m->target_cov_detect_boxes->update(false);
  // Ten samples are held in a window of 150. With the size cut to 1, the next update keeps only
  // its own failure, which is enough to kill the rule.
  m->target_keep_outside_ref_position->resize(1);
  m->target_keep_outside_ref_position->update(false);
  EXPECT_FALSE(m->isAlive());
  EXPECT_TRUE(logs.has("Target Validity Check Failed: Score Response Check failed."));
  EXPECT_TRUE(logs.has("Target Validity Check Failed: Target Aspect Ratio Check failed."));
  EXPECT_TRUE(logs.has("Target Validity Check Failed: Target Coverage to Detection Boxes Check failed."));
  EXPECT_TRUE(logs.has("Target Validity Check Failed: Target Keep Outside Reference Check failed."));
  // Exactly four: the size rule holds passes and the drift rule was reset, so neither of them
  // warns.
  EXPECT_EQ(logs.count("Target Validity Check Failed"), 4u);

  // The keep-outside rule's reset also empties its speed buffer; the others' only their window.
  m->target_keep_outside_ref_position->speed_buffer = {1.0f, 2.0f};
  // The call goes through the base type on purpose: the speed buffer is emptied only if reset is
  // dispatched to the derived rule.
  TargetChecker* rule = m->target_keep_outside_ref_position.get();
  rule->reset();
  EXPECT_TRUE(m->target_keep_outside_ref_position->speed_buffer.empty());
  EXPECT_TRUE(rule->window.empty());
  EXPECT_TRUE(rule->alive());
}

// Integer parameters beyond the int range take its nearer end: a flag of 1e10 is on, one of
// -1e10 off; a window of 1e10 is the largest one and never fills.
TEST(TargetMonitor, IntegerParametersBeyondTheIntRangeSaturate) {
  loadParams(R"({
    "TargetMonitor_ScoreResponse_Enable": 1e10, "TargetMonitor_ScoreResponse_Size": 1e10,
    "TargetMonitor_TargetSize_Enable": -1e10, "TargetMonitor_TargetSize_Size": -1e10,
    "TargetMonitor_PosDrift_IsOR": 3e9,
    "TargetMonitor_KeepOutside_AveSpeedCalcBufferSize": -3e9
  })");
  // Built directly and not through the singleton, so this monitor reads the store now instead of
  // returning an instance configured earlier.
  TargetMonitor m;
  EXPECT_TRUE(m.score_response->enable.load());
  EXPECT_EQ(m.score_response->window_size.load(), std::numeric_limits<int>::max());
  EXPECT_FALSE(m.target_size->enable.load());
  EXPECT_EQ(m.target_size->window_size.load(), std::numeric_limits<int>::min());
  EXPECT_TRUE(m.target_drift_to_ref_position->is_or);
  EXPECT_EQ(m.target_keep_outside_ref_position->ave_speed_calc_buffer_size, std::numeric_limits<int>::min());
  for (int i = 0; i < 3; ++i) m.score_response->update(false);
  EXPECT_TRUE(m.isAlive());  // the window never fills
}
