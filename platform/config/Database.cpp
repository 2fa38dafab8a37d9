/*
 * Looks up configuration values in a parsed JSON tree and keeps the table of named back-ends that
 * build such trees. A producer function parses a file or a text into a DatabaseJson, whose
 * select() walks the tree one key segment at a time and turns what it finds into strings. The
 * table is shared by the whole process behind one mutex; a DatabaseJson does not change its tree
 * after construction, so its lookups take no lock.
 */
#include "platform/config/Database.h"

#include <glog/logging.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/config/JsonText.h"
#include "platform/config/ParamCfgBase.h"

namespace {

std::mutex& producers_mutex() {
  static std::mutex m;
  return m;
}

// Built on first use, so a registration made from another file's static initializer still finds a
// live map. Callers hold producers_mutex() around it.
std::unordered_map<std::string, DatabaseProducer>& producers() {
  static std::unordered_map<std::string, DatabaseProducer> map;
  return map;
}

// Text form of one scalar, as the typed lookups accept it.
void append_values(const nlohmann::json& node, std::vector<std::string>& out) {
  switch (node.type()) {
    case nlohmann::json::value_t::null:
      return;
    case nlohmann::json::value_t::string:
      out.push_back(node.get<std::string>());
      return;
    case nlohmann::json::value_t::boolean:
      out.push_back(node.get<bool>() ? "1" : "0");
      return;
    case nlohmann::json::value_t::number_integer:
      out.push_back(std::to_string(node.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      out.push_back(std::to_string(node.get<uint64_t>()));
      return;
    default:  // real numbers, nested arrays and objects: compact JSON text
      out.push_back(node.dump());
      return;
  }
}

class DatabaseJson : public DatabaseBase {
 public:
  DatabaseJson(nlohmann::json root, std::string source)
      : _root(std::move(root)), _source(std::move(source)) {}

  std::vector<std::string> select(const std::string& key, bool required,
                                  const std::vector<std::string>& defaults) const override {
    const nlohmann::json* node = &_root;
    size_t begin = 0;
    while (node != nullptr && begin <= key.size()) {
      size_t end = key.find('/', begin);
      if (end == std::string::npos) end = key.size();
      // Empty segments are skipped: "/a//b/" reaches the same node as "a/b", and an empty key
      // stays at the root.
      if (end > begin) {
        const std::string part = key.substr(begin, end - begin);
        if (!node->is_object()) {
          node = nullptr;
          break;
        }
        auto it = node->find(part);
        node = it == node->end() ? nullptr : &*it;
      }
      begin = end + 1;
    }
    // A required key that names an object is fatal too, since an object has no value of its own to
    // return.
    if (node == nullptr || node->is_object()) {
      CHECK(!required) << "configuration " << _source << " has no value at " << key;
      return defaults;
    }
    // From here the key exists, so a null or an empty array gives an empty list, not the defaults.
    std::vector<std::string> out;
    if (node->is_array()) {
      for (const auto& element : *node) append_values(element, out);
    } else {
      append_values(*node, out);
    }
    return out;
  }

  std::string describe() const override { return _source; }

 private:
  nlohmann::json _root;
  std::string _source;
};

}  // namespace

void register_DatabaseProducer(const std::string& name, DatabaseProducer producer) {
  std::lock_guard<std::mutex> lock(producers_mutex());
  producers()[name] = std::move(producer);
}

DatabaseProducer find_DatabaseProducer(const std::string& name) {
  std::lock_guard<std::mutex> lock(producers_mutex());
  auto it = producers().find(name);
  // Returning a copy lets the caller run the producer after the lock is released.
  return it == producers().end() ? DatabaseProducer() : it->second;
}

void refuse_encrypted_file(const std::string& path, bool encrypted) {
  const std::string tail = ".ep";
  // The size test comes first because the subtraction would wrap for a path shorter than the tail.
  const bool epFile = path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  if (encrypted || epFile) {
    LOG(FATAL) << "cannot open " << path << ": encrypted files are not supported by this runtime";
  }
}

std::shared_ptr<DatabaseBase> produce_DatabaseJson(const std::string& path) {
  refuse_encrypted_file(path, false);
  return std::make_shared<DatabaseJson>(parse_json_file(path), path);
}

std::shared_ptr<DatabaseBase> produce_DatabaseJsonMem(const std::string& text) {
  return std::make_shared<DatabaseJson>(parse_json_text(text, "<memory>"), "<memory>");
}
