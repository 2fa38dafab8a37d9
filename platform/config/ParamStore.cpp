/*
 * Reads a JSON object of numbers and number lists into a table of double vectors, and holds one
 * such table for the process. A single number is stored as a list of one, so both fetch methods
 * work on the same shape. Values of another type end the process during loading, while a lookup
 * that finds nothing falls back to a default or an empty list.
 */
#include "platform/config/ParamStore.h"

#include <glog/logging.h>

#include "platform/config/JsonText.h"
#include "platform/config/StoreSlot.h"
#include "platform/util/helper.h"

namespace {

void build_param_store(const nlohmann::json& root, const std::string& source,
                       std::unordered_map<std::string, std::vector<double>>* values) {
  CHECK(root.is_object()) << source << ": a parameter file holds one JSON object of name: value";
  for (auto it = root.begin(); it != root.end(); ++it) {
    std::vector<double> list;
    if (it.value().is_number()) {
      list.push_back(it.value().get<double>());
    } else {
      CHECK(it.value().is_array())
          << source << ": parameter " << it.key() << " must be a number or a list of numbers, not "
          << it.value().dump();
      // An empty list passes and is stored: contains() is then true for the name, while
      // fetch_single() gives the default.
      for (const auto& element : it.value()) {
        CHECK(element.is_number()) << source << ": parameter " << it.key()
                                   << " must be a number or a list of numbers, not "
                                   << it.value().dump();
        list.push_back(element.get<double>());
      }
    }
    (*values)[it.key()] = std::move(list);
  }
}

}  // namespace

std::shared_ptr<ParamStore> ParamStore::from_text(const std::string& text, const std::string& source) {
  auto store = std::make_shared<ParamStore>();
  build_param_store(parse_json_text(text, source), source, &store->_values);
  return store;
}

std::shared_ptr<ParamStore> ParamStore::from_file(const std::string& file) {
  auto store = std::make_shared<ParamStore>();
  build_param_store(parse_json_file(file), file, &store->_values);
  return store;
}

double ParamStore::fetch_single(const std::string& name, double defaultValue) const {
  auto it = _values.find(name);
  // A longer list is not cut down to its first number: [0.4, 0.6] gives defaultValue, [0.4] gives
  // 0.4.
  if (it == _values.end() || it->second.size() != 1) return defaultValue;
  return it->second[0];
}

std::vector<double> ParamStore::fetch_multi(const std::string& name) const {
  auto it = _values.find(name);
  return it == _values.end() ? std::vector<double>() : it->second;
}

namespace {
StoreSlot<ParamStore>& param_slot() {
  static StoreSlot<ParamStore> slot("parameter store");
  return slot;
}
}  // namespace

std::shared_ptr<ParamStore> singleton_ParamStore(const std::string& file, bool encrypt, int keySlot) {
  (void)keySlot;
  return param_slot().load(file, encrypt, [](const std::string& path) {
    // from_file() ends the process on a missing file, so existence is tested first. The empty
    // store returned below then counts as loaded, and the file is not tried again if it turns up
    // later.
    if (helper::path_exists(path)) return ParamStore::from_file(path);
    LOG(ERROR) << "parameter file " << path << " not found: every parameter takes its default";
    return std::make_shared<ParamStore>();
  });
}

std::shared_ptr<ParamStore> singleton_ParamStore() {
  if (auto store = param_slot().get()) return store;
  // The lambda runs once, when the static is first reached, which keeps the warning to one line
  // however often this is called.
  static const std::shared_ptr<ParamStore> empty = [] {
    LOG(WARNING) << "parameter store read before it was loaded: every parameter takes its default";
    return std::make_shared<ParamStore>();
  }();
  return empty;
}
