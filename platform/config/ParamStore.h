#pragma once
// Tuning-parameter store: names mapped to a number or a list of numbers, loaded from one
// JSON file. Format (README, "Runtime configuration files"):
//   { "Gimbal_Reached_Gap": 0.5, "General_Tsm_Gain": [0.4, 0.6, 0.8] }

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class ParamStore {
 public:
  ParamStore() = default;
  static std::shared_ptr<ParamStore> from_text(const std::string& text, const std::string& source);
  static std::shared_ptr<ParamStore> from_file(const std::string& file);

  // The value of name: a number, or a list holding exactly one number. A missing name (or a
  // list of another length) gives the default.
  double fetch_single(const std::string& name, double defaultValue) const;
  // Every value of name in stored order; empty when the name is missing.
  std::vector<double> fetch_multi(const std::string& name) const;
  bool contains(const std::string& name) const { return _values.count(name) != 0; }

 private:
  std::unordered_map<std::string, std::vector<double>> _values;
};

// Loads the store from `file` on the first call. A missing file is logged as an error and
// gives an empty store (every parameter takes its default); a malformed one is fatal, and
// so is an encrypted one. `keySlot` is accepted and unused. Later calls return the same store.
std::shared_ptr<ParamStore> singleton_ParamStore(const std::string& file, bool encrypt, int keySlot);
// The loaded store; before any load an empty store (logged once as a warning).
std::shared_ptr<ParamStore> singleton_ParamStore();
