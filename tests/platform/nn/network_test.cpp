/*
 * Follows a network from its JSON description to the feature it computes. The description is
 * parsed into blob descriptors without memory, the store hands out one network per configured task
 * kind, and a forward pass runs on descriptors pointed at real media memory. The feature tests
 * share helpers that crop a synthetic picture, run the network and compare features by cosine.
 * Malformed descriptions and unsuitable blobs must end the process with a telling message, which
 * the death tests match. Several tests set process-wide configuration, so state can carry over
 * between tests run in one process.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "BlobBase.h"
#include "NnFixture.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Network.h"
#include "platform/nn/ReidNetwork.h"

namespace {

const std::string kNetworkFile = std::string(TRK_SOURCE_DIR) + "/config/common/networks.json";

// Parses the file anew at each call, so the tests using it do not depend on the singletons or on
// an open configuration.
std::shared_ptr<NetworkDetail> shipped() { return NetworkDetail::from_file(kNetworkFile); }

TEST(NetworkDetail, ShippedFileDescribesTheReidNetwork) {
  auto detail = shipped();
  const NetworkConfig* net = detail->network(5);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->model, "reid_projection");
  auto in = detail->blob_get(262144, true);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->enBlobType, MI_IPU_FORMAT_NV12);
  // The order is batch, height, width, channels, while images are made with width first (128,
  // 256).
  EXPECT_EQ(in->shape, (std::vector<int32_t>{1, 256, 128, 3}));
  // NV12 stores a full luma plane and half as many chroma bytes, 1.5 bytes a pixel, hence 49152
  // and not the product of the shape.
  EXPECT_EQ(in->u32BufSize, 128u * 256 * 3 / 2);
  EXPECT_EQ(in->pVirAddr, nullptr);
  auto out = detail->blob_get(524288, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->enBlobType, MI_IPU_FORMAT_FP32);
  EXPECT_EQ(out->shape, (std::vector<int32_t>{1, 256}));
  EXPECT_EQ(out->u32BufSize, 256u * 4);
  EXPECT_EQ(detail->network(6), nullptr);
  EXPECT_EQ(detail->blob_get(1, false), nullptr);
  EXPECT_DEATH(detail->blob_get(1, true), "no network blob has the resource identifier 1");
}

TEST(NetworkDetail, MalformedDescriptionsAreFatal) {
  const std::string blobIn = R"({"resource": 262144, "format": "NV12", "shape": [1, 256, 128, 3]})";
  const std::string blobOut = R"({"resource": 524288, "format": "FP32", "shape": [1, 256]})";
  // Wraps one input and one output blob in an otherwise valid network, so that a case fails only
  // for the blob it spoils.
  auto net = [](const std::string& in, const std::string& out) {
    return R"({"networks": [{"id": 5, "model": "reid_projection", "inputs": [)" + in + R"(], "outputs": [)" + out +
           "]}]}";
  };
  // The messages are matched as regular expressions found anywhere in the output, so a fragment is
  // enough. Among the spoilt values, resource 3 has two bits set, height 255 is odd, and the
  // duplicate case passes one valid blob as both input and output.
  struct Case {
    std::string text, message;
  } cases[] = {
      {"{\"networks\": [", "malformed network file t.json at byte"},
      {"[]", "t.json: expected an object with the array \"networks\""},
      {net(R"({"resource": 3, "format": "NV12", "shape": [1, 2, 2, 3]})", blobOut), "is not a single bit"},
      {net(R"({"resource": 262144, "format": "NV21", "shape": [1, 2, 2, 3]})", blobOut), "unknown blob format"},
      {net(R"({"resource": 262144, "format": "NV12", "shape": [1, 255, 128, 3]})", blobOut),
       "with even height and width"},
      {net(R"({"resource": 262144, "format": "FP32", "shape": [1, 0]})", blobOut), "from 1 to 65536"},
      {net(blobIn, blobIn), "resource 262144 given twice"},
      {R"({"networks": [{"model": "x", "inputs": [], "outputs": []}]})", "\"id\" missing"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(NetworkDetail::from_text(c.text, "t.json"), c.message) << c.text;
  }
}

TEST(NetworkStore, AnswersForConfiguredTaskKindsOnly) {
  open_project_config();
  // The pair holds the OR of the input bits and the OR of the output bits. A kind without a
  // network answers with two zeros.
  EXPECT_EQ(query_TaskFuncResourceUnionNetworkForward(5), (std::pair<uint64_t, uint64_t>{262144, 524288}));
  EXPECT_EQ(query_TaskFuncResourceUnionNetworkForward(6), (std::pair<uint64_t, uint64_t>{0, 0}));
  auto store = singleton_NetworkStore();
  ASSERT_EQ(store, singleton_NetworkStore());
  auto net = store->fetch(5);
  ASSERT_TRUE(net);
  EXPECT_EQ(store->fetch(5), net) << "one network per kind";
  EXPECT_EQ(store->fetch(6), nullptr);
  // With false the store only looks and with true it makes the missing entry. The null answer
  // holds only while nothing in this process has yet made the frame store of kind 5.
  EXPECT_EQ(store->get_FrameResourceStore(5, false), nullptr) << "not made yet";
  auto frames = store->get_FrameResourceStore(5, true);
  ASSERT_TRUE(frames);
  EXPECT_EQ(store->get_FrameResourceStore(5, false), frames);
  EXPECT_EQ(store->get_FrameResourceStore(6, true), nullptr);
  std::vector<ORVI_MODEL_BLOB_INFO_S> in, out;
  net->blob_info(in, out);
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(in[0].u64ResourceId, 262144u);
  EXPECT_EQ(out[0].u64ResourceId, 524288u);
}

TEST(NetworkStore, MissingNetworkFileIsFatalWhenDemanded) {
  GlobalPathCfg::set(0, "/nonexistent");
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  init_ParamCfg(R"(jsonmem:{"Network": {"relativePath": "config/common/networks.json"}})", false, 0);
  // The death test runs its statement in a child process, so the fatal demand leaves this process
  // as it was, and the undemanding call after it gets an empty detail instead.
  EXPECT_DEATH(singleton_NetworkDetail(true), "cannot find the network file /nonexistent/config/common/networks.json");
  EXPECT_TRUE(singleton_NetworkDetail(false)->networks().empty());
}

// One forward pass the way a caller without frame resources makes it: the input
// description pointed at the caller's image, the output at its own media memory.
struct DirectRun {
  // The output descriptor carries bare addresses, so this owner has to live as long as the output
  // blob is used.
  std::shared_ptr<MmzMemory> outMem;
  std::vector<float> feature;
};

// Works on copies of the network's descriptors and fills in the addresses, so the network's own
// description stays without memory. The feature is copied out of media memory after forward
// returns: 1024 bytes / 4 = 256 floats.
DirectRun run_direct(NetworkWrapperBase& net, const std::shared_ptr<ImageBase>& image) {
  std::vector<ORVI_MODEL_BLOB_INFO_S> in, out;
  net.blob_info(in, out);
  auto inInfo = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(in[0]);
  inInfo->pVirAddr = image->data();
  inInfo->u64PhyAddr = image->phyAddr();
  DirectRun run;
  run.outMem = std::make_shared<MmzMemory>(out[0].u32BufSize);
  auto outInfo = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(out[0]);
  outInfo->pVirAddr = run.outMem->virAddr();
  outInfo->u64PhyAddr = run.outMem->phyAddr();
  ResourceMap inputs{{262144, std::make_shared<BlobSSCImage>(inInfo, 262144, "in")}};
  ResourceMap outputs{{524288, std::make_shared<BlobSSCFloat>(outInfo, 524288, "out")}};
  net.forward(inputs, outputs);
  const float* f = static_cast<const float*>(run.outMem->virAddr());
  run.feature.assign(f, f + out[0].u32BufSize / 4);
  return run;
}

// Dot product over the product of the lengths: (3, 4) and (4, 3) give 24 / sqrt(25 * 25) = 0.96.
// The second vector must be at least as long as the first, and neither may be all zeros, or the
// division yields NaN.
float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  float ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// The temporary detail lives until the whole expression ends, so the configuration pointer it
// hands out stays good throughout the produce_Network call.
std::shared_ptr<NetworkWrapperBase> reid() { return produce_Network(*shipped()->network(5)); }

// The window of the picture, fitted into the network's input.
std::shared_ptr<ImageBase> crop(const std::shared_ptr<ImageBase>& picture, std::vector<float> roi) {
  auto in = produce_mmz_ImageYuv420sp(128, 256, nullptr);
  // The window is given as left, top, right and bottom fractions of the picture. EXPECT is used
  // because ASSERT returns without a value, which a function returning an image cannot do.
  EXPECT_EQ(in->crop_resize(*picture, roi, nullptr, 123, 117, 104, 0, 0), 0);
  return in;
}

TEST(ReidNetwork, FeatureIsDeterministicUnitLengthAndReadInPlace) {
  auto net = reid();
  auto image = crop(smooth_picture(320, 480, 7), {0.f, 0.f, 1.f, 1.f});
  const auto first = run_direct(*net, image);
  ASSERT_EQ(first.feature.size(), 256u);
  float norm = 0;
  for (float v : first.feature) norm += v * v;
  EXPECT_NEAR(norm, 1.f, 1e-5f);
  EXPECT_EQ(run_direct(*net, image).feature, first.feature) << "same input, same bits";
  // A second network instance must agree bit for bit, so nothing in the weights may depend on the
  // instance or on earlier runs.
  EXPECT_EQ(run_direct(*reid(), image).feature, first.feature) << "the weights come from the configured seed";
  // The network reads the image where it lies: a change to it changes the feature.
  image->data()[5000] ^= 0xFF;
  // Flipping all bits turns v into 255 - v, which can never equal v because 255 is odd, so the
  // input surely changes.
  image->data()[5001] ^= 0xFF;
  EXPECT_NE(run_direct(*net, image).feature, first.feature);
  // A blank (all-zero) image still gives a finite unit feature.
  auto blank = run_direct(*net, produce_mmz_ImageYuv420sp(128, 256, nullptr));
  float bn = 0;
  for (float v : blank.feature) bn += v * v;
  // This also catches a division by a zero length, since NaN and infinity fail the comparison.
  EXPECT_NEAR(bn, 1.f, 1e-5f);
}

TEST(ReidNetwork, CropsOfOnePictureAreNearOtherPicturesFar) {
  auto net = reid();
  auto a = smooth_picture(640, 480, 11);
  // The same seed draws the same blobs. Only the luma changes, to 0.8 * l + 40, so 128 becomes
  // about 142, and the chroma stays as it was.
  auto brighter = smooth_picture(640, 480, 11, 0.8f, 40.f);
  const std::vector<float> box{0.30f, 0.10f, 0.55f, 0.90f};
  const auto base = run_direct(*net, crop(a, box)).feature;
  // No edge moves by more than 0.02 of the picture, at most 6.4 pixels across and 9.6 down in 640
  // x 480.
  const std::vector<std::vector<float>> jitters{
      {0.31f, 0.11f, 0.56f, 0.91f}, {0.29f, 0.08f, 0.54f, 0.89f}, {0.295f, 0.09f, 0.56f, 0.92f}};
  for (const auto& j : jitters) {
    const float c = cosine(base, run_direct(*net, crop(a, j)).feature);
    if (getenv("REID_TEST_VERBOSE")) printf("jitter: %.3f\n", c);
    EXPECT_GT(c, 0.9f) << "a jittered crop of the same picture";
  }
  EXPECT_GT(cosine(base, run_direct(*net, crop(brighter, box)).feature), 0.9f) << "brightness and contrast";
  for (uint32_t seed = 12; seed < 20; ++seed) {
    const float c = cosine(base, run_direct(*net, crop(smooth_picture(640, 480, seed), box)).feature);
    if (getenv("REID_TEST_VERBOSE")) printf("seed %u: %.3f\n", seed, c);
    // The magnitude is bounded, because a strongly negative cosine would also mean that the
    // features are not independent.
    EXPECT_LT(std::fabs(c), 0.5f) << "another picture, seed " << seed;
  }
  // This window has the size of the first but starts right of its edge at 0.55, so the two share
  // no pixels. Both still come from one picture, and the bound is a little looser.
  EXPECT_LT(std::fabs(cosine(base, run_direct(*net, crop(a, {0.6f, 0.1f, 0.85f, 0.9f})).feature)), 0.6f)
      << "another part of the picture";
}

TEST(ReidNetwork, ForwardRefusesWhatIsNotItsBlob) {
  auto net = reid();
  std::vector<ORVI_MODEL_BLOB_INFO_S> in, out;
  net->blob_info(in, out);
  auto image = produce_mmz_ImageYuv420sp(128, 256, nullptr);
  auto outMem = std::make_shared<MmzMemory>(1024);
  // Makes a separate descriptor for each blob, so that spoiling one case leaves the others intact.
  auto info = [](const ORVI_MODEL_BLOB_INFO_S& d, void* vir, uint64_t phy) {
    auto i = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(d);
    i->pVirAddr = vir;
    i->u64PhyAddr = phy;
    return i;
  };
  auto goodIn = std::make_shared<BlobSSCImage>(info(in[0], image->data(), image->phyAddr()), 262144, "in");
  auto goodOut = std::make_shared<BlobSSCFloat>(info(out[0], outMem->virAddr(), outMem->phyAddr()), 524288, "out");
  std::vector<uint8_t> heap(image->bytes());
  // The physical address is genuine and only the virtual one points to the ordinary heap, so the
  // refusal shows that the virtual address is checked.
  auto heapIn = std::make_shared<BlobSSCImage>(info(in[0], heap.data(), image->phyAddr()), 262144, "in");
  auto small = produce_mmz_ImageYuv420sp(64, 128, nullptr);
  // The descriptor still claims the full 49152 bytes, while a 64 x 128 image has only 64 * 128 * 3
  // / 2 = 12288 behind it.
  auto smallIn = std::make_shared<BlobSSCImage>(info(in[0], small->data(), small->phyAddr()), 262144, "in");
  auto wrongShape = info(in[0], image->data(), image->phyAddr());
  wrongShape->shape = {1, 128, 64, 3};
  auto shapeIn = std::make_shared<BlobSSCImage>(wrongShape, 262144, "in");

  EXPECT_DEATH(net->forward({}, {{524288, goodOut}}), "input 262144 not given");
  EXPECT_DEATH(net->forward({{262144, goodIn}}, {}), "output 524288 not given");
  EXPECT_DEATH(net->forward({{262144, goodOut}}, {{524288, goodOut}}), "input is not an NV12 blob");
  EXPECT_DEATH(net->forward({{262144, shapeIn}}, {{524288, goodOut}}), "input is not an NV12 blob");
  EXPECT_DEATH(net->forward({{262144, heapIn}}, {{524288, goodOut}}), "input is not 49152 bytes of media memory");
  EXPECT_DEATH(net->forward({{262144, smallIn}}, {{524288, goodOut}}), "input is not 49152 bytes of media memory");
  EXPECT_DEATH(net->forward({{262144, goodIn}}, {{524288, goodIn}}), "output is not an FP32 blob");
}

TEST(Pick, TakesTheRequestedBitsThatArePresent) {
  auto a = std::make_shared<ResourceBase>(1, "a");
  auto b = std::make_shared<ResourceBase>(4, "b");
  auto map = std::make_shared<ResourceMap>(ResourceMap{{1, a}, {4, b}});
  EXPECT_EQ(pick(map, 1), (ResourceMap{{1, a}}));
  // 5 is 1 | 4, so both entries are taken. The shared pointers compare by address, so the result
  // must hold the same objects and not copies.
  EXPECT_EQ(pick(map, 5), (ResourceMap{{1, a}, {4, b}}));
  EXPECT_EQ(pick(map, 2 | 4), (ResourceMap{{4, b}})) << "a missing bit is left out";
  // A null map counts as one with nothing in it, so callers may pass on a set they did not get.
  EXPECT_TRUE(pick(std::shared_ptr<ResourceMap>(), 1).empty());
}

}  // namespace
