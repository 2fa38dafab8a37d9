// The frame resource store of a network: media-memory resource sets, reused once their
// users have let go of them.

#include <mutex>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "BlobBase.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Network.h"

namespace {

// A float output over a media-memory buffer that it keeps alive.
class MmzBlobSSCFloat : public BlobSSCFloat {
 public:
  MmzBlobSSCFloat(std::shared_ptr<ORVI_MODEL_BLOB_INFO_S> info, uint64_t id, const std::string& name,
                  std::shared_ptr<MmzMemory> memory)
      : BlobSSCFloat(std::move(info), id, name), _memory(std::move(memory)) {}

 private:
  // The base class's storage only points into this block and has no keeper, so the block must live
  // as long as the blob.
  std::shared_ptr<MmzMemory> _memory;
};

class NetworkFrameResourceStore : public FrameResourceStore {
 public:
  explicit NetworkFrameResourceStore(const NetworkConfig& config) : _config(config) {}

  // Hands out a set for exactly this mask: an idle one if there is one, else a new one. The
  // caller's shared_ptr marks the set as in use, and dropping the last copy makes it idle again.
  std::shared_ptr<ResourceMap> fetch(uint64_t ids, int readCnt, int keep) override {
    std::lock_guard<std::mutex> lock(_mutex);
    std::shared_ptr<ResourceMap> set;
    for (const auto& e : _sets) {
      // Only the store holds an idle set, and only the store hands out copies.
      if (e.first == ids && e.second.use_count() == 1) {
        set = e.second;
        break;
      }
    }
    if (!set) {
      set = make_set(ids);
      _sets.emplace_back(ids, set);
    }
    // A reused set still carries the count of its previous use, so it is written on each fetch.
    for (auto& r : *set) r.second->readCnt = readCnt;
    // Keep at most `keep` idle sets.
    int idle = 0;
    for (auto it = _sets.begin(); it != _sets.end();) {
      // The set being returned has a second owner in the local variable and is not counted. Idle
      // sets of all masks count together: with keep = 1 and three idle sets, the first stays and
      // two are erased.
      if (it->second.use_count() == 1 && ++idle > keep) {
        it = _sets.erase(it);
      } else {
        ++it;
      }
    }
    return set;
  }

 private:
  // The pointer returned points into the store's own copy of the configuration and stays valid as
  // long as the store does.
  const ORVI_MODEL_BLOB_INFO_S* find_blob(uint64_t id, bool* input) const {
    for (const auto& b : _config.inputs) {
      if (b.u64ResourceId == id) {
        *input = true;
        return &b;
      }
    }
    for (const auto& b : _config.outputs) {
      if (b.u64ResourceId == id) {
        *input = false;
        return &b;
      }
    }
    return nullptr;
  }

  std::shared_ptr<ResourceMap> make_set(uint64_t ids) const {
    auto set = std::make_shared<ResourceMap>();
    for (int bit = 0; bit < 64; ++bit) {
      // Each set bit is one resource identifier: ids = 5 asks for resources 1 and 4.
      const uint64_t id = uint64_t(1) << bit;
      if ((ids & id) == 0) continue;
      bool input = false;
      const ORVI_MODEL_BLOB_INFO_S* blob = find_blob(id, &input);
      if (blob == nullptr) {
        LOG(ERROR) << "network " << _config.name << ": no resource " << id;
        // An unknown identifier is left out, so the set can have fewer entries than the mask has
        // bits.
        continue;
      }
      // Each set gets its own record, since the addresses written below differ from set to set.
      auto info = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(*blob);
      const std::string name = blob->name.empty() ? "RESOURCE#" + std::to_string(id) : blob->name;
      if (blob->enBlobType == MI_IPU_FORMAT_NV12) {
        // The shape is {1, height, width, 3}, so {1, 480, 640, 3} makes an image 640 wide and 480
        // high.
        auto image = produce_mmz_ImageYuv420sp(blob->shape[2], blob->shape[1], nullptr);
        CHECK(image) << "network " << _config.name << ": cannot make the input image";
        info->pVirAddr = image->data();
        info->u64PhyAddr = image->phyAddr();
        auto res = std::make_shared<BlobSSCImage>(info, id, name);
        res->image = image;
        set->emplace(id, res);
      } else if (blob->enBlobType == MI_IPU_FORMAT_FP32) {
        auto memory = std::make_shared<MmzMemory>(blob->u32BufSize);
        // The address must be filled in before the blob is built: the BlobSSCFloat constructor
        // makes its storage from it and leaves the storage empty when it is null.
        info->pVirAddr = memory->virAddr();
        info->u64PhyAddr = memory->phyAddr();
        set->emplace(id, std::make_shared<MmzBlobSSCFloat>(info, id, name, memory));
      } else {
        LOG(ERROR) << "network " << _config.name << ": resource " << id << " of format "
                   << blob_format_name(blob->enBlobType) << " cannot be handed out";
        (void)input;
      }
    }
    return set;
  }

  NetworkConfig _config;
  std::mutex _mutex;
  std::vector<std::pair<uint64_t, std::shared_ptr<ResourceMap>>> _sets;
};

}  // namespace

std::shared_ptr<FrameResourceStore> produce_FrameResourceStore(const NetworkConfig& config) {
  return std::make_shared<NetworkFrameResourceStore>(config);
}
