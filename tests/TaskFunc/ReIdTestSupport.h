#pragma once
// Shared by the re-identification task tests: the project's configuration, stand-in
// networks that check or record what the task hands them, and a short wait.

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "BlobBase.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Network.h"
#include "platform/nn/Resources.h"
#include "tests/platform/nn/NnFixture.h"

inline void open_reid_config() { open_project_config(); }

// Lets the millisecond clock move on.
inline void wait_a_little() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// A network with the given descriptions; forward checks that each output blob lies inside
// one media-memory block and fills it.
class FakeNetwork : public NetworkWrapperBase {
 public:
  FakeNetwork(std::vector<ORVI_MODEL_BLOB_INFO_S> inputs, std::vector<ORVI_MODEL_BLOB_INFO_S> outputs)
      : _inputs(std::move(inputs)), _outputs(std::move(outputs)) {}

  static ORVI_MODEL_BLOB_INFO_S fp32(int elements) {
    ORVI_MODEL_BLOB_INFO_S b;
    b.enBlobType = MI_IPU_FORMAT_FP32;
    b.shape = {1, elements};
    b.u32BufSize = static_cast<uint32_t>(elements * sizeof(float));
    b.u64ResourceId = 524288;
    return b;
  }

  void blob_info(std::vector<ORVI_MODEL_BLOB_INFO_S>& inputs,
                 std::vector<ORVI_MODEL_BLOB_INFO_S>& outputs) const override {
    inputs = _inputs;
    outputs = _outputs;
  }

  void forward(const ResourceMap& inputs, const ResourceMap& outputs) override {
    ++forwards;
    outputFitsItsBlock = true;
    for (const auto& o : outputs) {
      auto info = blob_info_of(*o.second);
      if (!info || mmz_phy_to_vir(info->u64PhyAddr, info->u32BufSize) != info->pVirAddr) {
        outputFitsItsBlock = false;
        continue;
      }
      std::memset(info->pVirAddr, 0x3f, info->u32BufSize);
    }
  }

  int forwards = 0;
  bool outputFitsItsBlock = false;

 private:
  std::vector<ORVI_MODEL_BLOB_INFO_S> _inputs, _outputs;
};

// Records the blobs handed to a real network, then lets it run.
class RecordingNetwork : public NetworkWrapperBase {
 public:
  explicit RecordingNetwork(std::shared_ptr<NetworkWrapperBase> inner) : _inner(std::move(inner)) {}

  void blob_info(std::vector<ORVI_MODEL_BLOB_INFO_S>& inputs,
                 std::vector<ORVI_MODEL_BLOB_INFO_S>& outputs) const override {
    _inner->blob_info(inputs, outputs);
  }

  void forward(const ResourceMap& inputs, const ResourceMap& outputs) override {
    ++forwards;
    if (!inputs.empty()) {
      auto info = blob_info_of(*inputs.begin()->second);
      if (info) {
        inVir = info->pVirAddr;
        inPhy = info->u64PhyAddr;
      }
      if (auto res = std::dynamic_pointer_cast<ResourceImage>(inputs.begin()->second)) inImage = res->image;
    }
    if (!outputs.empty()) {
      auto info = blob_info_of(*outputs.begin()->second);
      if (info) {
        outVir = info->pVirAddr;
        outPhy = info->u64PhyAddr;
      }
    }
    _inner->forward(inputs, outputs);
  }

  int forwards = 0;
  void* inVir = nullptr;
  uint64_t inPhy = 0;
  std::shared_ptr<ImageBase> inImage;
  void* outVir = nullptr;
  uint64_t outPhy = 0;

 private:
  std::shared_ptr<NetworkWrapperBase> _inner;
};
