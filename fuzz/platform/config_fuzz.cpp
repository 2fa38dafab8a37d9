// Arbitrary text at the configuration readers: the settings file loader (the RAM copy as it
// is read at start, and what the store's printer writes of it), the configuration database,
// and the enumeration and parameter files.
// Text these readers refuse by design with a fatal error (malformed JSON, nesting deeper
// than kJsonMaxDepth, a file of the wrong shape) is kept from them; everything else must load without a fault, in bounded
// time and memory, deep nesting and huge numbers included.
//
// Input: byte 0 picks the reader (0 settings, 1 database, 2 enumerations, 3 parameters);
// the rest is the file's text.

#include <glog/logging.h>
#include <google/protobuf/util/json_util.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Proto/UsetJson.h"
#include "Proto/Usetio.h"
#include "UserSetting.pb.h"
#include "platform/config/Database.h"
#include "platform/config/EnumStore.h"
#include "platform/config/JsonText.h"
#include "platform/config/ParamStore.h"

namespace {

const std::string& root() {
  static const std::string dir = [] {
    char d[] = "/tmp/trk_config_fuzz.XXXXXX";
    if (!mkdtemp(d)) abort();
    return std::string(d);
  }();
  return dir;
}

void settings(const std::string& text) {
  static const UsetIO io(root() + "/ai", "config/usetting.json", root() + "/persistent.json");
  static const bool made = ::mkdir((root() + "/ai").c_str(), 0700) == 0 &&
                           ::mkdir((root() + "/ai/config").c_str(), 0700) == 0;
  if (!made) abort();
  {
    std::ofstream f(io.path(kUsetRamCopy), std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) abort();
  }
  std::string why;
  uset::USetting loaded;
  const auto status = io.loadStatus(&loaded, kUsetRamCopy, &why);
  if (status == UsetIO::LoadStatus::kOk) {
    // What was loaded writes and reads back as the same settings, through the same codec,
    // and the store's own printer writes protobuf's bytes.
    std::string out;
    if (!google::protobuf::util::MessageToJsonString(loaded, &out, defaultJsonOptions()).ok()) abort();
    std::string direct;
    if (!settingsJsonText(loaded, &direct) || direct != out) abort();
    uset::USetting again;
    if (!google::protobuf::util::JsonStringToMessage(out, &again).ok()) abort();
    if (again.SerializeAsString() != loaded.SerializeAsString()) abort();
  } else if (status != UsetIO::LoadStatus::kDamaged || why.empty()) {
    abort();
  }
}

// Key paths the text names: every member of the root, and one level below it.
std::vector<std::string> keysOf(const nlohmann::json& j) {
  std::vector<std::string> keys{"", "/", "missing", "a/b/c"};
  if (!j.is_object()) return keys;
  for (auto it = j.begin(); it != j.end() && keys.size() < 64; ++it) {
    keys.push_back(it.key());
    if (!it.value().is_object()) continue;
    for (auto in = it.value().begin(); in != it.value().end() && keys.size() < 64; ++in)
      keys.push_back(it.key() + "/" + in.key());
  }
  return keys;
}

// What the readers take at all: well-formed JSON within the nesting bound.
nlohmann::json readable(const std::string& text) {
  size_t at = 0;
  if (json_nesting_depth(text, kJsonMaxDepth, &at) > kJsonMaxDepth) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(text, nullptr, false);
}

void database(const std::string& text) {
  nlohmann::json j = readable(text);
  if (j.is_discarded()) return;  // fatal by design: the service does not start on it
  auto db = produce_DatabaseJsonMem(text);
  const std::vector<std::string> defaults{"d"};
  for (const auto& key : keysOf(j)) {
    const auto values = db->select(key, false, defaults);
    (void)values;
  }
}

bool enumShaped(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  for (const auto& type : j) {
    if (!type.is_object()) return false;
    std::vector<uint64_t> ids;
    for (const auto& e : type) {
      if (!(e.is_number_unsigned() || (e.is_number_integer() && e.get<int64_t>() >= 0))) return false;
      ids.push_back(e.get<uint64_t>());
    }
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return false;
  }
  return true;
}

void enumerations(const std::string& text) {
  nlohmann::json j = readable(text);
  if (j.is_discarded() || !enumShaped(j)) return;
  auto store = EnumStore::from_text(text, "<fuzz>");
  for (auto type = j.begin(); type != j.end(); ++type) {
    auto found = store->_mapType2EnumBase.find(type.key());
    if (found == store->_mapType2EnumBase.end()) abort();
    const auto& e = found->second;
    for (auto entry = type.value().begin(); entry != type.value().end(); ++entry) {
      uint64_t id = 0;
      if (!e->lookup(entry.key(), &id) || e->convert(id) != entry.key()) abort();
    }
  }
}

bool paramShaped(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  for (const auto& v : j) {
    if (v.is_number()) continue;
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_number()) return false;
  }
  return true;
}

void parameters(const std::string& text) {
  nlohmann::json j = readable(text);
  if (j.is_discarded() || !paramShaped(j)) return;
  auto store = ParamStore::from_text(text, "<fuzz>");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!store->contains(it.key())) abort();
    const size_t n = it.value().is_array() ? it.value().size() : 1;
    if (store->fetch_multi(it.key()).size() != n) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] & 3) {
    case 0: settings(text); break;
    case 1: database(text); break;
    case 2: enumerations(text); break;
    default: parameters(text); break;
  }
  return 0;
}
