#pragma once
// Networks of the runtime, their descriptions and the store that holds them.
//
// The descriptions come from the network file that the configuration key
// "Network/relativePath" names under the binary root (config/common/networks.json):
//   { "networks": [ { "id": 5,                    task kind ("TASKFUNC" identifier)
//                     "name": "reid",             for messages
//                     "model": "reid_projection", the stand-in model that computes it
//                     "seed": 20240611,           its fixed weights are drawn from this
//                     "inputs":  [ blob, ... ],
//                     "outputs": [ blob, ... ] } ] }
//   blob: { "resource": 262144,                   one bit of the "RESOURCE" enumeration,
//                                                 used by one blob of one network only
//           "name": "RESOURCE_REID_INPUT_IMAGE",  optional
//           "format": "NV12",                     U8, NV12, INT16, INT32, INT8 or FP32
//           "shape": [1, 256, 128, 3] }           NV12: [1, height, width, 3], both even
// A malformed file or description is fatal, naming the file and what is wrong.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/nn/BlobInfo.h"
#include "platform/nn/Resources.h"

class NetworkWrapperBase {
 public:
  virtual ~NetworkWrapperBase() = default;
  // Copies of the descriptions of the network's input and output blobs (addresses
  // empty: the caller points them at its own memory).
  virtual void blob_info(std::vector<ORVI_MODEL_BLOB_INFO_S>& inputs,
                         std::vector<ORVI_MODEL_BLOB_INFO_S>& outputs) const = 0;
  // Runs the network: reads each input blob from `inputs` and writes each output blob
  // into `outputs` (found by resource identifier; each a BlobSSC whose description
  // points at the data). A missing, mistyped or mis-shaped blob is fatal.
  virtual void forward(const ResourceMap& inputs, const ResourceMap& outputs) = 0;
};

// One network as the network file describes it.
struct NetworkConfig {
  uint64_t id = 0;     // the task kind (the "TASKFUNC" identifier) the network serves
  std::string name;
  std::string model;   // the stand-in model: "reid_projection"
  uint64_t seed = 0;   // the model's fixed weights are drawn from this seed
  std::vector<ORVI_MODEL_BLOB_INFO_S> inputs;
  std::vector<ORVI_MODEL_BLOB_INFO_S> outputs;
};

class NetworkDetail {
 public:
  // Parses the network file's JSON text; `source` names it in fatal messages. A
  // malformed text or description is fatal.
  static std::shared_ptr<NetworkDetail> from_text(const std::string& text, const std::string& source);
  static std::shared_ptr<NetworkDetail> from_file(const std::string& file);

  // The description of the blob exchanged under `resourceId` (a copy, shared). An
  // unknown identifier is fatal when `mustExist`, else gives null.
  std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> blob_get(uint64_t resourceId, bool mustExist) const;
  // The network of a task kind; null when there is none.
  const NetworkConfig* network(uint64_t id) const;
  const std::vector<NetworkConfig>& networks() const { return _networks; }

 private:
  std::vector<NetworkConfig> _networks;
};

// The descriptions of the configured networks, read on the first call from the file
// that "Network/relativePath" names under the binary root (GlobalPathCfg 0). A missing
// file is fatal when `mustLoad`, else gives an empty detail.
std::shared_ptr<NetworkDetail> singleton_NetworkDetail(bool mustLoad = true);

// The union (bitwise OR) of a task kind's input resource identifiers (first) and of its
// output resource identifiers (second); {0, 0} for a kind without a network.
std::pair<uint64_t, uint64_t> query_TaskFuncResourceUnionNetworkForward(uint64_t taskKind);

class NetworkStore {
 public:
  explicit NetworkStore(std::shared_ptr<NetworkDetail> detail);
  // The network of a task kind, made on first use; null for a kind without a network.
  std::shared_ptr<NetworkWrapperBase> fetch(uint64_t id);
  // The frame resource store of a task kind's network, made on first use when
  // `create`; null for a kind without a network (or not yet made and not `create`).
  std::shared_ptr<FrameResourceStore> get_FrameResourceStore(uint64_t id, bool create);

 private:
  std::shared_ptr<NetworkDetail> _detail;
  std::mutex _mutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<NetworkWrapperBase>>> _nets;
  std::vector<std::pair<uint64_t, std::shared_ptr<FrameResourceStore>>> _stores;
};

// The network store over singleton_NetworkDetail(), made on the first call.
std::shared_ptr<NetworkStore> singleton_NetworkStore();

// Makes the stand-in model a network description names; null for an unknown model.
std::shared_ptr<NetworkWrapperBase> produce_Network(const NetworkConfig& config);
// Makes the frame resource store for a network's blobs.
std::shared_ptr<FrameResourceStore> produce_FrameResourceStore(const NetworkConfig& config);
