/*
 * Turns the JSON network file into checked descriptions and serves networks and their frame
 * resources from them. Text passes through from_text, where parse_blob checks and sizes each blob,
 * and a description that breaks a rule ends the process. Lookups then go by task kind through
 * network() or by resource bit through blob_get(). NetworkStore builds objects from those
 * descriptions on demand and keeps them under one mutex, so callers asking for the same id share
 * one object. Both singletons are set up on their first call, the store's pulling in the
 * descriptions.
 */
#include "platform/nn/Network.h"

#include <algorithm>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

#include "ParamCfg.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/media/ImageBase.h"
#include "platform/nn/ReidNetwork.h"
#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"

namespace {

using nlohmann::json;

// Matches against the spellings blob_format_name gives, exactly and with case, so a new format has
// to be added to this list before the file can use it. The final return is not reached, as
// LOG(FATAL) ends the process.
MI_IPU_ELEMENT_FORMAT format_of(const std::string& name, const std::string& where) {
  for (auto f : {MI_IPU_FORMAT_U8, MI_IPU_FORMAT_NV12, MI_IPU_FORMAT_INT16, MI_IPU_FORMAT_INT32, MI_IPU_FORMAT_INT8,
                 MI_IPU_FORMAT_FP32}) {
    if (name == blob_format_name(f)) return f;
  }
  LOG(FATAL) << where << ": unknown blob format \"" << name << "\"";
  return MI_IPU_FORMAT_U8;
}

ORVI_MODEL_BLOB_INFO_S parse_blob(const json& j, const std::string& where) {
  CHECK(j.is_object()) << where << ": a blob must be an object";
  ORVI_MODEL_BLOB_INFO_S b;
  CHECK(j.contains("resource") && j["resource"].is_number_unsigned()) << where << ": \"resource\" missing";
  b.u64ResourceId = j["resource"].get<uint64_t>();
  // Clearing the lowest set bit must leave nothing: 262144 & 262143 is 0 and passes, while 6 & 5
  // is 4 and fails. Zero needs its own test because it would pass the second one. The unions and
  // pick() rely on one bit per blob.
  CHECK(b.u64ResourceId != 0 && (b.u64ResourceId & (b.u64ResourceId - 1)) == 0)
      << where << ": resource " << b.u64ResourceId << " is not a single bit";
  b.name = j.value("name", std::string());
  CHECK(j.contains("format") && j["format"].is_string()) << where << ": \"format\" missing";
  b.enBlobType = format_of(j["format"].get<std::string>(), where);
  CHECK(j.contains("shape") && j["shape"].is_array()) << where << ": \"shape\" missing";
  for (const json& d : j["shape"]) {
    // The upper limit also makes the narrowing to int32_t below lossless.
    CHECK(d.is_number_integer() && d.get<int64_t>() >= 1 && d.get<int64_t>() <= 65536)
        << where << ": shape entries must be integers from 1 to 65536";
    b.shape.push_back(d.get<int32_t>());
  }
  const uint64_t count = blob_element_count(b.shape);
  CHECK(count > 0) << where << ": empty shape";
  // Element counts stay within a signed 32-bit int, which ReidNetwork relies on when it turns the
  // output's count into a feature length.
  CHECK(count < (uint64_t(1) << 31)) << where << ": blob too large";
  if (b.enBlobType == MI_IPU_FORMAT_NV12) {
    CHECK(b.shape.size() == 4 && b.shape[0] == 1 && b.shape[3] == 3 && b.shape[1] % 2 == 0 && b.shape[2] % 2 == 0)
        << where << ": an NV12 blob has the shape [1, height, width, 3] with even height and width";
    // The shape says three channels, but NV12 holds a full Y plane and a UV plane of half as many
    // rows, so the size comes from the padded stride and not from the element count. With 256 rows
    // and a stride of 128 it is 256 * 128 * 3 / 2 = 49152 bytes.
    const uint64_t bytes = uint64_t(b.shape[1]) * image_stride_for(b.shape[2]) * 3 / 2;
    CHECK(bytes < (uint64_t(1) << 31)) << where << ": blob too large";
    b.u32BufSize = static_cast<uint32_t>(bytes);
  } else {
    const uint64_t bytes = count * blob_element_bytes(b.enBlobType);
    CHECK(bytes < (uint64_t(1) << 31)) << where << ": blob too large";
    b.u32BufSize = static_cast<uint32_t>(bytes);
  }
  return b;
}

}  // namespace

std::shared_ptr<NetworkDetail> NetworkDetail::from_text(const std::string& text, const std::string& source) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    LOG(FATAL) << "malformed network file " << source << " at byte " << e.byte << ": " << e.what();
  }
  CHECK(doc.is_object() && doc.contains("networks") && doc["networks"].is_array())
      << source << ": expected an object with the array \"networks\"";
  auto detail = std::make_shared<NetworkDetail>();
  for (const json& n : doc["networks"]) {
    // Messages give the position in the array, from 0, since the id has not been read yet.
    const std::string where = source + ": network " + std::to_string(detail->_networks.size());
    CHECK(n.is_object()) << where << ": must be an object";
    NetworkConfig c;
    CHECK(n.contains("id") && n["id"].is_number_unsigned()) << where << ": \"id\" missing";
    c.id = n["id"].get<uint64_t>();
    c.name = n.value("name", std::string("network") + std::to_string(c.id));
    CHECK(n.contains("model") && n["model"].is_string()) << where << ": \"model\" missing";
    c.model = n["model"].get<std::string>();
    // Tested before value() reads it, because the conversion would quietly turn -1 into a huge
    // seed.
    CHECK(!n.contains("seed") || n["seed"].is_number_unsigned()) << where << ": \"seed\" must be unsigned";
    c.seed = n.value("seed", uint64_t(0));
    for (const char* side : {"inputs", "outputs"}) {
      CHECK(n.contains(side) && n[side].is_array()) << where << ": \"" << side << "\" missing";
      for (const json& b : n[side]) {
        auto blob = parse_blob(b, where + " " + side);
        (std::string(side) == "inputs" ? c.inputs : c.outputs).push_back(blob);
      }
    }
    CHECK(detail->network(c.id) == nullptr) << where << ": id " << c.id << " given twice";
    // Collects the bits of the network being read. It is not in _networks yet, so blob_get()
    // cannot see a bit that this network uses twice, for example once as input and once as output.
    uint64_t own = 0;
    for (const auto* list : {&c.inputs, &c.outputs}) {
      for (const auto& b : *list) {
        CHECK(detail->blob_get(b.u64ResourceId, false) == nullptr && (own & b.u64ResourceId) == 0)
            << where << ": resource " << b.u64ResourceId << " given twice";
        own |= b.u64ResourceId;
      }
    }
    detail->_networks.push_back(std::move(c));
  }
  return detail;
}

std::shared_ptr<NetworkDetail> NetworkDetail::from_file(const std::string& file) {
  CHECK(helper::path_exists(file)) << "cannot find the network file " << file;
  return from_text(filebuffer::read(file), file);
}

std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> NetworkDetail::blob_get(uint64_t resourceId, bool mustExist) const {
  for (const auto& n : _networks) {
    for (const auto* list : {&n.inputs, &n.outputs}) {
      for (const auto& b : *list) {
        if (b.u64ResourceId == resourceId) return std::make_shared<ORVI_MODEL_BLOB_INFO_S>(b);
      }
    }
  }
  CHECK(!mustExist) << "no network blob has the resource identifier " << resourceId;
  return nullptr;
}

// The pointer leads into _networks, so it is good only while this NetworkDetail lives.
const NetworkConfig* NetworkDetail::network(uint64_t id) const {
  for (const auto& n : _networks) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

std::shared_ptr<NetworkDetail> singleton_NetworkDetail(bool mustLoad) {
  // The static is initialised once, even with several threads calling, so mustLoad counts only in
  // the call that gets here first. Later calls return the same detail whatever they pass.
  static std::shared_ptr<NetworkDetail> detail = [mustLoad] {
    const std::string rel = singleton_ParamCfg()->select_single("Network/relativePath", false, std::string());
    const std::string file = GlobalPathCfg::get(GlobalPathCfg::kBinaryRoot) + "/" + rel;
    // An empty setting would leave the root directory with a slash, a path that may well exist, so
    // it is tested separately.
    if (rel.empty() || !helper::path_exists(file)) {
      CHECK(!mustLoad) << "cannot find the network file " << file;
      LOG(WARNING) << "no network file (" << file << "): no networks";
      return std::make_shared<NetworkDetail>();
    }
    LOG(INFO) << "loading networks from " << file;
    return NetworkDetail::from_file(file);
  }();
  return detail;
}

std::pair<uint64_t, uint64_t> query_TaskFuncResourceUnionNetworkForward(uint64_t taskKind) {
  const NetworkConfig* n = singleton_NetworkDetail()->network(taskKind);
  if (n == nullptr) {
    LOG(ERROR) << "no network for the task kind " << taskKind;
    return {0, 0};
  }
  std::pair<uint64_t, uint64_t> ids{0, 0};
  // Each blob has its own bit, so the OR loses nothing: inputs 1 and 4 give 5, which pick() can
  // split again.
  for (const auto& b : n->inputs) ids.first |= b.u64ResourceId;
  for (const auto& b : n->outputs) ids.second |= b.u64ResourceId;
  return ids;
}

ResourceMap pick(const ResourceMap& resources, uint64_t ids) {
  ResourceMap out;
  // Walks the bits from lowest to highest; ids = 5 looks up 1 and then 4. The shift is done on a
  // 64-bit value so that bit 63 can be reached.
  for (int bit = 0; bit < 64; ++bit) {
    const uint64_t id = uint64_t(1) << bit;
    if ((ids & id) == 0) continue;
    auto it = resources.find(id);
    if (it == resources.end()) {
      LOG(ERROR) << "pick: no resource " << id;
      continue;
    }
    out.emplace(id, it->second);
  }
  return out;
}

ResourceMap pick(const std::shared_ptr<ResourceMap>& resources, uint64_t ids) {
  // Without a map the requested bits are not logged one by one, unlike bits missing from a map
  // that is there.
  if (!resources) return ResourceMap();
  return pick(*resources, ids);
}

std::shared_ptr<NetworkWrapperBase> produce_Network(const NetworkConfig& config) {
  if (config.model == "reid_projection") return std::make_shared<ReidNetwork>(config);
  LOG(ERROR) << "network " << config.name << ": unknown model \"" << config.model << "\"";
  return nullptr;
}

// The detail must not be null: both getters dereference it without a test.
NetworkStore::NetworkStore(std::shared_ptr<NetworkDetail> detail) : _detail(std::move(detail)) {}

namespace {

// The object kept for `id`, or the one `make` gives for the id's network (kept when not
// null); null for an id without a network.
template <typename T, typename Make>
std::shared_ptr<T> find_or_make(std::vector<std::pair<uint64_t, std::shared_ptr<T>>>& kept, const NetworkDetail& detail,
                                uint64_t id, const char* what, Make make) {
  for (const auto& e : kept) {
    if (e.first == id) return e.second;
  }
  const NetworkConfig* config = detail.network(id);
  if (config == nullptr) {
    LOG(ERROR) << "NetworkStore: no " << what << " for id " << id;
    return nullptr;
  }
  // Runs with the store's mutex held, so `make` must not call back into the same store: the mutex
  // is not recursive.
  std::shared_ptr<T> made = make(*config);
  // A null result is not remembered, so a later call tries again. This is what lets
  // get_FrameResourceStore() succeed with `create` after a call without it.
  if (made) kept.emplace_back(id, made);
  return made;
}

}  // namespace

std::shared_ptr<NetworkWrapperBase> NetworkStore::fetch(uint64_t id) {
  // Held while the network is built too, so two threads asking for a new id cannot each make one;
  // calls for other ids wait meanwhile.
  std::lock_guard<std::mutex> lock(_mutex);
  return find_or_make(_nets, *_detail, id, "network", produce_Network);
}

std::shared_ptr<FrameResourceStore> NetworkStore::get_FrameResourceStore(uint64_t id, bool create) {
  std::lock_guard<std::mutex> lock(_mutex);
  return find_or_make(_stores, *_detail, id, "frame resources", [create](const NetworkConfig& config) {
    // Without `create` this gives null, so only a store made earlier can be returned.
    return create ? produce_FrameResourceStore(config) : nullptr;
  });
}

std::shared_ptr<NetworkStore> singleton_NetworkStore() {
  // Asks for the descriptions with the default mustLoad, so a missing network file is fatal here
  // if this is the first use of the detail.
  static auto store = std::make_shared<NetworkStore>(singleton_NetworkDetail());
  return store;
}
