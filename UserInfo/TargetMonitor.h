#pragma once
// The target validity monitor and its rules.
//
// TargetChecker is the memory of one validity rule: a sliding window of the latest pass/fail
// samples (one bit each, oldest first), an enable flag and the verdict. The per-frame caller
// appends one sample a frame with update(); a rule stops being alive only when a full window
// holds failed samples and nothing else. The window length counts samples (the hub sizes the
// keep-outside rule at 15 samples a second).
//
// Threads: update, reset and loss_score of one checker come from one thread at a time (the
// per-frame caller); resize (the hub) and alive (anyone) may come from any thread.
//
// A window length below 1 (a missing size parameter reads as 0) keeps no samples: update
// ignores the sample and keeps the verdict; resize refuses such lengths.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

class TargetChecker {
 public:
  TargetChecker(bool enable, int windowSize) : enable(enable), window_size(windowSize) {}
  virtual ~TargetChecker() = default;

  // Appends one sample (true = the rule's test passed) and re-evaluates the verdict on a full window.
  virtual void update(bool ok) {
    if (window_size.load() < 1) return;
    // Keep at most window_size - 1 samples, the newest: the surplus goes in one erase, so a
    // window shrunk from thousands of samples to a few costs one pass, not one per sample.
    const size_t keep = size_t(std::max(window_size.load(), 1)) - 1;
    if (window.size() > keep) window.erase(window.begin(), window.end() - std::ptrdiff_t(keep));
    window.push_back(ok);
    const int size = window_size.load();
    if (size < 1 || window.size() < size_t(size)) return;
    if (ok) {
      alive_flag.store(true);
      return;
    }
    for (bool sample : window) {
      if (sample) {
        alive_flag.store(true);
        return;
      }
    }
    alive_flag.store(false);
  }

  virtual bool alive() { return alive_flag.load(); }

  // Forgets every sample; alive again.
  virtual void reset() {
    window.clear();
    alive_flag.store(true);
  }

  // The share of failed samples held, 0.0 when empty or disabled.
  virtual float loss_score() {
    const size_t n = window.size();
    if (n == 0) return 0.0f;
    if (!enable.load()) return 0.0f;
    size_t failed = 0;
    for (bool sample : window) failed += sample ? 0 : 1;
    return float(failed) / float(n);
  }

  // The new length takes effect at the next update. Lengths below 1 are refused.
  virtual void resize(int samples) {
    if (samples < 1) return;
    window_size.store(samples);
  }

  std::atomic<bool> enable;
  std::atomic<int> window_size;
  std::vector<bool> window;
  std::atomic<bool> alive_flag{true};
};

class TargetCheckRule_ScoreResponse : public TargetChecker {
 public:
  TargetCheckRule_ScoreResponse(bool enable, int windowSize) : TargetChecker(enable, windowSize) {}
};

class TargetCheckRule_TargetSize : public TargetChecker {
 public:
  TargetCheckRule_TargetSize(bool enable, int windowSize, float minSize)
      : TargetChecker(enable, windowSize), min_size(minSize) {}
  float min_size;
};

class TargetCheckRule_TargetAspectRatio : public TargetChecker {
 public:
  TargetCheckRule_TargetAspectRatio(bool enable, int windowSize, float minVal, float maxVal)
      : TargetChecker(enable, windowSize), min_val(minVal), max_val(maxVal) {}
  float min_val;
  float max_val;
};

class TargetCheckRule_TargetCovDetectBoxes : public TargetChecker {
 public:
  TargetCheckRule_TargetCovDetectBoxes(bool enable, int windowSize, float minCov)
      : TargetChecker(enable, windowSize), min_cov(minCov) {}
  float min_cov;
};

class TargetCheckRule_TargetDriftToRefPosition : public TargetChecker {
 public:
  TargetCheckRule_TargetDriftToRefPosition(bool enable, int windowSize, float minPitchDrift, float minPanDrift,
                                           bool isOr)
      : TargetChecker(enable, windowSize), min_pitch_drift(minPitchDrift), min_pan_drift(minPanDrift), is_or(isOr) {}
  float min_pitch_drift;
  float min_pan_drift;
  bool is_or;
};

class TargetCheckRule_TargetKeepOutsideRefPosition : public TargetChecker {
 public:
  // No size parameter: 150 samples (10 s at 15 a second) until the hub resizes it.
  static constexpr int kInitialWindow = 150;

  TargetCheckRule_TargetKeepOutsideRefPosition(bool enable, int windowSize, int aveSpeedCalcBufferSize,
                                               float maxAveSpeed)
      : TargetChecker(enable, windowSize),
        ave_speed_calc_buffer_size(aveSpeedCalcBufferSize),
        max_ave_speed(maxAveSpeed) {}

  void reset() override {
    TargetChecker::reset();
    speed_buffer.clear();
  }

  std::vector<float> speed_buffer;
  int ave_speed_calc_buffer_size;
  float max_ave_speed;
};

class TargetMonitor {
 public:
  // Builds the six rules from the "TargetMonitor_" parameters (read once, default 0.0).
  TargetMonitor();

  // True when all six rules are alive; one warning per rule that is not.
  bool isAlive();
  // The largest loss of the six rules.
  float loss_score();

  std::shared_ptr<TargetCheckRule_ScoreResponse> score_response;
  std::shared_ptr<TargetCheckRule_TargetSize> target_size;
  std::shared_ptr<TargetCheckRule_TargetAspectRatio> target_aspect_ratio;
  std::shared_ptr<TargetCheckRule_TargetCovDetectBoxes> target_cov_detect_boxes;
  std::shared_ptr<TargetCheckRule_TargetDriftToRefPosition> target_drift_to_ref_position;
  std::shared_ptr<TargetCheckRule_TargetKeepOutsideRefPosition> target_keep_outside_ref_position;
};

// The process's monitor, created on the first call.
std::shared_ptr<TargetMonitor> singleton_TargetMonitor();
