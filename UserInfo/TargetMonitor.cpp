/*
 * Sets up six validity rules from the parameter store and combines their states into one verdict
 * and one loss. The constructor only reads parameters; samples reach each rule through its own
 * update(), called from elsewhere. isAlive() then needs every rule alive, while loss_score()
 * reports the worst rule, which can rise well before a verdict falls.
 */
#include "UserInfo/TargetMonitor.h"

#include <glog/logging.h>

#include <algorithm>
#include <string>

#include "IntCast.h"
#include "platform/config/ParamStore.h"

namespace {

// A missing parameter reads as 0.0, which makes a flag false, a size 0 and a threshold 0.
double param(const ParamStore& store, const char* name) { return store.fetch_single(name, 0.0); }
bool flagParam(const ParamStore& store, const char* name) { return intcast::truncToInt(param(store, name)) > 0; }
int intParam(const ParamStore& store, const char* name) { return intcast::truncToInt(param(store, name)); }
float floatParam(const ParamStore& store, const char* name) { return float(param(store, name)); }

}  // namespace

TargetMonitor::TargetMonitor() {
  const std::shared_ptr<ParamStore> store = singleton_ParamStore();
  // The reference stays valid because the shared pointer above holds the store until the
  // constructor ends.
  const ParamStore& p = *store;
  {
    const bool enable = flagParam(p, "TargetMonitor_ScoreResponse_Enable");
    // With a size of 0 the rule drops its samples and stays alive until resize() gives it a length
    // of at least 1.
    const int size = intParam(p, "TargetMonitor_ScoreResponse_Size");
    score_response = std::make_shared<TargetCheckRule_ScoreResponse>(enable, size);
  }
  {
    const bool enable = flagParam(p, "TargetMonitor_TargetSize_Enable");
    const int size = intParam(p, "TargetMonitor_TargetSize_Size");
    const float minSize = floatParam(p, "TargetMonitor_TargetSize_MinSize");
    target_size = std::make_shared<TargetCheckRule_TargetSize>(enable, size, minSize);
  }
  {
    const bool enable = flagParam(p, "TargetMonitor_TargetAspectRatio_Enable");
    const int size = intParam(p, "TargetMonitor_TargetAspectRatio_Size");
    const float minVal = floatParam(p, "TargetMonitor_TargetAspectRatio_MinVal");
    const float maxVal = floatParam(p, "TargetMonitor_TargetAspectRatio_MaxVal");
    target_aspect_ratio = std::make_shared<TargetCheckRule_TargetAspectRatio>(enable, size, minVal, maxVal);
  }
  {
    const bool enable = flagParam(p, "TargetMonitor_TargetCovDetBoxes_Enable");
    const int size = intParam(p, "TargetMonitor_TargetCovDetBoxes_Size");
    const float minCov = floatParam(p, "TargetMonitor_TargetCovDetBoxes_MinCov");
    target_cov_detect_boxes = std::make_shared<TargetCheckRule_TargetCovDetectBoxes>(enable, size, minCov);
  }
  {
    const bool enable = flagParam(p, "TargetMonitor_PosDrift_Enable");
    const int size = intParam(p, "TargetMonitor_PosDrift_Size");
    const float minPitch = floatParam(p, "TargetMonitor_PosDrift_MinPitchDrift");
    const float minPan = floatParam(p, "TargetMonitor_PosDrift_MinPanDrift");
    const bool isOr = flagParam(p, "TargetMonitor_PosDrift_IsOR");
    target_drift_to_ref_position =
        std::make_shared<TargetCheckRule_TargetDriftToRefPosition>(enable, size, minPitch, minPan, isOr);
  }
  {
    const bool enable = flagParam(p, "TargetMonitor_KeepOutside_Enable");
    const float maxAveSpeed = floatParam(p, "TargetMonitor_KeepOutside_MaxAveSpeed");
    const int bufferSize = intParam(p, "TargetMonitor_KeepOutside_AveSpeedCalcBufferSize");
    // The window starts at a constant because this rule has no size parameter; bufferSize is the
    // separate length for the speed average, not the number of pass/fail samples.
    target_keep_outside_ref_position = std::make_shared<TargetCheckRule_TargetKeepOutsideRefPosition>(
        enable, TargetCheckRule_TargetKeepOutsideRefPosition::kInitialWindow, bufferSize, maxAveSpeed);
  }
}

bool TargetMonitor::isAlive() {
  const std::pair<TargetChecker*, const char*> rules[] = {
      {score_response.get(), "Target Validity Check Failed: Score Response Check failed."},
      {target_size.get(), "Target Validity Check Failed: Target Size Check failed."},
      {target_aspect_ratio.get(), "Target Validity Check Failed: Target Aspect Ratio Check failed."},
      {target_cov_detect_boxes.get(),
       "Target Validity Check Failed: Target Coverage to Detection Boxes Check failed."},
      {target_drift_to_ref_position.get(), "Target Validity Check Failed: Target Position Drift Check failed."},
      {target_keep_outside_ref_position.get(),
       "Target Validity Check Failed: Target Keep Outside Reference Check failed."},
  };
  // The 6 here and in both loops must match the number of entries in the table above when a rule
  // is added.
  bool first[6];
  for (int i = 0; i < 6; ++i) first[i] = rules[i].first->alive();
  for (int i = 0; i < 6; ++i)
    if (!first[i]) LOG(WARNING) << rules[i].second;
  // Reads the verdicts afresh, so a rule that changes after the first pass counts with its newer
  // state, while the warnings show the earlier one.
  for (const auto& rule : rules)
    if (!rule.first->alive()) return false;
  return true;
}

float TargetMonitor::loss_score() {
  const float losses[] = {score_response->loss_score(),          target_size->loss_score(),
                          target_aspect_ratio->loss_score(),     target_cov_detect_boxes->loss_score(),
                          target_drift_to_ref_position->loss_score(), target_keep_outside_ref_position->loss_score()};
  // The maximum, not a mean: shares of 0.2, 0.9 and four times 0.0 give 0.9. A rule with 9
  // failures in a full window of 10 is still alive, so a high loss can come with a true isAlive().
  return *std::max_element(std::begin(losses), std::end(losses));
}

std::shared_ptr<TargetMonitor> singleton_TargetMonitor() {
  // Parameters are read during the first call and not again, so the store must be filled before
  // anyone asks for the monitor.
  static const std::shared_ptr<TargetMonitor> monitor = [] {
    LOG(INFO) << "singleton_TargetMonitor ctor";
    return std::make_shared<TargetMonitor>();
  }();
  return monitor;
}
