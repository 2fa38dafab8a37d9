#include "platform/config/ParamStore.h"

#include <glog/logging.h>

#include <mutex>

#include "platform/config/JsonText.h"
#include "platform/config/ParamCfgBase.h"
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
  if (it == _values.end() || it->second.size() != 1) return defaultValue;
  return it->second[0];
}

std::vector<double> ParamStore::fetch_multi(const std::string& name) const {
  auto it = _values.find(name);
  return it == _values.end() ? std::vector<double>() : it->second;
}

namespace {
std::mutex& param_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ParamStore>& param_instance() {
  static std::shared_ptr<ParamStore> store;
  return store;
}
std::string& param_file() {
  static std::string file;
  return file;
}
}  // namespace

std::shared_ptr<ParamStore> singleton_ParamStore(const std::string& file, bool encrypt, int keySlot) {
  (void)keySlot;
  std::lock_guard<std::mutex> lock(param_mutex());
  if (param_instance()) {
    if (file != param_file()) {
      LOG(ERROR) << "parameter store already loaded from " << param_file() << "; " << file
                 << " ignored";
    }
    return param_instance();
  }
  refuse_encrypted_file(file, encrypt);
  if (!helper::path_exists(file)) {
    LOG(ERROR) << "parameter file " << file << " not found: every parameter takes its default";
    param_instance() = std::make_shared<ParamStore>();
  } else {
    param_instance() = ParamStore::from_file(file);
  }
  param_file() = file;
  return param_instance();
}

std::shared_ptr<ParamStore> singleton_ParamStore() {
  {
    std::lock_guard<std::mutex> lock(param_mutex());
    if (param_instance()) return param_instance();
  }
  static const std::shared_ptr<ParamStore> empty = [] {
    LOG(WARNING) << "parameter store read before it was loaded: every parameter takes its default";
    return std::make_shared<ParamStore>();
  }();
  return empty;
}
