// The re-identification network's forward pass and the crop-and-resize that feeds it,
// against a plain copy of the network's input as the baseline.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "BlobBase.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzBlob.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Network.h"

namespace {

// Times a plain copy of the input bytes, a forward pass and a crop-and-resize, each on buffers
// made before its loop. The rig builds the network first, because the blob descriptions it reports
// give the output's size and the resource ids that key both maps. The copy and forward runs each
// build a rig; the crop needs only two images and a scratch blob.
struct ReidRig {
  std::shared_ptr<NetworkWrapperBase> net;
  std::shared_ptr<ImageBase> input;
  std::shared_ptr<MmzMemory> output;
  ResourceMap inputs, outputs;

  ReidRig() {
    auto detail = NetworkDetail::from_file(std::string(TRK_SOURCE_DIR) + "/config/common/networks.json");
    net = produce_Network(*detail->network(5));
    std::vector<ORVI_MODEL_BLOB_INFO_S> in, out;
    net->blob_info(in, out);
    input = produce_mmz_ImageYuv420sp(128, 256, nullptr);
    // The product alone repeats every 256 bytes; the shifted term moves the pattern on by one
    // every 512, so byte 0 is 0 and byte 512 is 1.
    for (size_t i = 0; i < input->bytes(); ++i) input->data()[i] = static_cast<uint8_t>(i * 31 + (i >> 9));
    output = std::make_shared<MmzMemory>(out[0].u32BufSize);
    auto inInfo = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(in[0]);
    // Only this copy of the reported description gets the image's virtual and physical addresses;
    // the rig holds the image for as long as the maps.
    inInfo->pVirAddr = input->data();
    inInfo->u64PhyAddr = input->phyAddr();
    auto outInfo = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(out[0]);
    outInfo->pVirAddr = output->virAddr();
    outInfo->u64PhyAddr = output->phyAddr();
    inputs = {{in[0].u64ResourceId, std::make_shared<BlobSSCImage>(inInfo, in[0].u64ResourceId, "in")}};
    outputs = {{out[0].u64ResourceId, std::make_shared<BlobSSCFloat>(outInfo, out[0].u64ResourceId, "out")}};
  }
};

void BM_CopyNetworkInput(benchmark::State& state) {
  ReidRig rig;
  std::vector<uint8_t> copy(rig.input->bytes());
  for (auto _ : state) {
    std::memcpy(copy.data(), rig.input->data(), copy.size());
    // With the clobber below, keeps the compiler from dropping a copy whose result nothing reads.
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CopyNetworkInput);

void BM_ReidForward(benchmark::State& state) {
  ReidRig rig;
  for (auto _ : state) {
    rig.net->forward(rig.inputs, rig.outputs);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReidForward);

// A person box of a 1920 x 1080 frame, partly outside it, into the network's input.
void BM_CropResizeIntoNetworkInput(benchmark::State& state) {
  auto frame = produce_mmz_ImageYuv420sp(1920, 1080, nullptr);
  for (size_t i = 0; i < frame->bytes(); ++i) frame->data()[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
  auto input = produce_mmz_ImageYuv420sp(128, 256, nullptr);
  auto scratch = std::make_shared<MmzBlob>(std::vector<int>{1, 2160, 2560}, 16);
  // The top edge of -0.05 is 54 rows above a 1080-row frame, so the timing covers a crop that
  // leaves the picture.
  const std::vector<float> roi{0.62f, -0.05f, 0.84f, 0.95f};
  for (auto _ : state) {
    input->crop_resize(*frame, roi, scratch, 123, 117, 104, 0, 0);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CropResizeIntoNetworkInput);

}  // namespace
