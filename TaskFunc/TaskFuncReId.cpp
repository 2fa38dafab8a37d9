/*
 * Turns one box of a picture into a feature of the re-identification network. Three stages share
 * an outer record (request and result) and an inner one (the run's resources): pre_work crops the
 * box into the network's input image, work runs the network, and post_work converts its output to
 * floats. A failed crop clears the inner record's image, which makes the later stages skip, so the
 * caller gets a null feature. run_once_alone goes round these stages: it feeds a whole image
 * straight to the network and leaves the output in a buffer shared by the process.
 */
#include "TaskFunc/TaskFuncReId.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "EnumStore.h"
#include "Helper.h"
#include "ResourceBase.h"
#include "platform/media/MmzBlob.h"
#include "platform/nn/Benchmark.h"
#include "platform/util/time.h"

namespace {

// The description of the source location for the conversions' fatal messages.
std::string where(int line, const char* function) {
  return std::string(__FILE__) + ":" + std::to_string(line) + ":" + function;
}

// The crop-and-resize scratch blob, shared by every task and used by one crop at a time.
std::mutex& scratch_mutex() {
  static std::mutex mutex;
  return mutex;
}

const std::shared_ptr<MmzBlob>& scratch_blob() {
  static const std::shared_ptr<MmzBlob> blob = std::make_shared<MmzBlob>(std::vector<int>{1, 2160, 2560}, 16);
  return blob;
}

// The output buffer of run_once_alone: one block, replaced by a larger one when a call
// needs more bytes. Every forward pass into it holds the mutex, so passes of several tasks
// never write it at the same time and a growth never frees memory a network is writing.
std::mutex& alone_output_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<MmzMemory>& alone_output_slot() {
  static std::shared_ptr<MmzMemory> buffer;
  return buffer;
}

// The buffer, at least `bytes` long. Caller holds alone_output_mutex().
const std::shared_ptr<MmzMemory>& alone_output_of_size(size_t bytes) {
  // A reference to the slot itself, so the assignment below replaces the buffer for later callers
  // too. The block never shrinks: after a request for 4096 bytes, one for 1024 gets the same
  // block.
  std::shared_ptr<MmzMemory>& buffer = alone_output_slot();
  if (!buffer || buffer->size() < bytes) {
    if (buffer) LOG(WARNING) << "re-identification output buffer grows from " << buffer->size() << " to " << bytes << " bytes";
    buffer = std::make_shared<MmzMemory>(bytes);
  }
  return buffer;
}

// Twice the integer nearest to t / 2 (halves away from zero), at least 2.
float even_at_least_two(float t) { return std::max(2.0f, 2.0f * std::round(t / 2.0f)); }

}  // namespace

TaskFuncReId::TaskFuncReId(const std::shared_ptr<NetworkWrapperBase>& network,
                           const std::shared_ptr<FrameResourceStore>& frameStore)
    : TaskFuncBase<OuterTypeReId, InnerTypeReId>(kTaskFuncReId),
      _inputResourceId(resourceIds().first),
      _outputResourceId(resourceIds().second),
      _network(network),
      _frameStore(frameStore) {
  // The later stages use both pointers without testing them again, so a null one has to stop here.
  CHECK(_network) << "the re-identification task needs its network";
  CHECK(_frameStore) << "the re-identification task needs its frame resource store";
  _inputShape = singleton_NetworkDetail()->blob_get(kResourceReIdInput, true)->shape;
  _outputShape = singleton_NetworkDetail()->blob_get(kResourceReIdOutput, true)->shape;
  LOG(WARNING) << "TaskFuncReID ctor:"
               << "\ninput = " << enum_print("RESOURCE", _inputResourceId)
               << "\noutput = " << enum_print("RESOURCE", _outputResourceId);
}

TaskFuncReId::~TaskFuncReId() = default;

std::shared_ptr<BlobGeneral<float>> TaskFuncReId::run_once(const std::shared_ptr<ImageBase>& image,
                                                           const BoundBox<float>& box) {
  std::shared_ptr<BlobGeneral<float>> feature = feature_of(image, box);
  // The stamp is written once the feature is done, also when that feature is null. The overload
  // for several boxes calls feature_of directly and leaves the stamp as it was.
  _runStamp.store(global_elapsed_ms());
  return feature;
}

std::shared_ptr<BlobGeneral<float>> TaskFuncReId::feature_of(const std::shared_ptr<ImageBase>& image,
                                                             const BoundBox<float>& box) {
  Benchmark probe(kProbeReIdRunOnce);
  CHECK(image) << "run_once: null image refused";
  OuterTypeReId outer;
  outer.pOrigImage = image;
  outer.box = box;
  const std::vector<int> shape(_outputShape.begin(), _outputShape.end());
  // Only a placeholder: post_work replaces it with the converted output, or with null after a
  // failed crop.
  outer.feature = std::make_shared<BlobGeneral<float>>(shape, false, 0, "UNKNOWN_BLOBGENERAL");
  while (_inners.empty()) _inners.push_back(produce_inner());
  std::shared_ptr<InnerTypeReId> inner = _inners.front();
  pre_work(outer, *inner);
  work(outer, *inner);
  post_work(outer, *inner);
  // Emptying the list makes the next call fetch its resources anew; the local pointer keeps this
  // run's record alive until the return.
  _inners.clear();
  return outer.feature;
}

std::vector<std::shared_ptr<BlobGeneral<float>>> TaskFuncReId::run_once(
    const std::shared_ptr<ImageBase>& image, const std::vector<BoundBox<float>>& boxes) {
  std::vector<std::shared_ptr<BlobGeneral<float>>> features;
  features.reserve(boxes.size());
  // One full run per box, in order, so features[i] belongs to boxes[i]; a box whose crop failed
  // keeps its place as a null entry.
  for (const auto& box : boxes) features.push_back(feature_of(image, box));
  return features;
}

std::shared_ptr<InnerTypeReId> TaskFuncReId::produce_inner() {
  auto inner = std::make_shared<InnerTypeReId>();
  // Input and output are fetched together under the combined id mask; work separates them again
  // with pick.
  inner->resources = _frameStore->fetch(_inputResourceId | _outputResourceId, 1, 2);
  std::shared_ptr<ResourceBase> input;
  if (inner->resources) {
    auto it = inner->resources->find(kResourceReIdInput);
    if (it != inner->resources->end()) input = it->second;
  }
  inner->netImage = convert<ResourceImage>(input, where(__LINE__, "produce_inner"))->image;
  return inner;
}

std::vector<float> TaskFuncReId::fit_roi(const BoundBox<float>& box, int imageWidth, int imageHeight, int netWidth,
                                         int netHeight) {
  // A side shorter than 0.001 is taken as 0.001 about its centre, in the window as well.
  BoundBox<float> b = box;
  // Written as a negation, so an inverted side is caught too: xmin 0.6 and xmax 0.4 become 0.4995
  // and 0.5005 about the centre 0.5.
  if (!(b.xmax - b.xmin >= 0.001f)) {
    const float c = (b.xmin + b.xmax) * 0.5f;
    b.xmin = c - 0.0005f;
    b.xmax = c + 0.0005f;
  }
  if (!(b.ymax - b.ymin >= 0.001f)) {
    const float c = (b.ymin + b.ymax) * 0.5f;
    b.ymin = c - 0.0005f;
    b.ymax = c + 0.0005f;
  }
  // Rounding in c - 0.0005 and c + 0.0005 can leave a difference just under 0.001, so the floor is
  // applied again before bw and bh become divisors.
  const float w = std::max(b.xmax - b.xmin, 0.001f);
  const float h = std::max(b.ymax - b.ymin, 0.001f);
  const float bw = static_cast<float>(imageWidth) * w;
  const float bh = static_cast<float>(imageHeight) * h;
  const float netW = static_cast<float>(netWidth);
  const float netH = static_cast<float>(netHeight);
  std::vector<float> roi;
  // Compares bw / bh with netW / netH by cross-multiplying. With a 128x256 input and a 200x301
  // pixel box, 51200 > 38528, so t = 128 * 301 / 200 = 192.64; the nearest even height is 192, and
  // the box height is scaled by 192 / 192.64 to about 300 pixels.
  if (netH * bw > netW * bh) {
    // Wider than the input: the height, once the width is scaled to netW, becomes even.
    const float t = netW * bh / bw;
    roi = helper::magnify_by_scale(b.vec(true), 1.0f, even_at_least_two(t) / t, true);
  } else {
    // The mirrored case, also taken when the ratios are equal: a 100x301 pixel box gives t = 256 *
    // 100 / 301 = 85.05, so the width is scaled by 86 / 85.05. For a t below 1 the floor of 2
    // applies, and the factor enlarges the side.
    const float t = netH * bw / bh;
    roi = helper::magnify_by_scale(b.vec(true), even_at_least_two(t) / t, 1.0f, true);
  }
  const float area = (roi[2] - roi[0]) * (roi[3] - roi[1]);
  // Both sides shrink by the same factor, so the ratio that made the scaled side even is kept. An
  // area of 1.0 gives s = 0.975, and 0.975 squared is about 0.95.
  if (area > 0.95f) {
    const float s = std::sqrt(0.95f / area);
    roi = helper::magnify_by_scale(roi, s, s, true);
  }
  return roi;
}

void TaskFuncReId::pre_work(OuterTypeReId& outer, InnerTypeReId& inner) {
  Benchmark probe(kProbeReIdPreWork);
  CHECK(outer.pOrigImage) << "pre_work: null image refused";
  // fit_roi divides by the box's pixel sides, which would be zero for an image without width or
  // height.
  CHECK(outer.pOrigImage->width() > 0 and outer.pOrigImage->height() > 0);
  CHECK(inner.netImage) << "pre_work: the run has no input image";
  const int W = outer.pOrigImage->width();
  const int H = outer.pOrigImage->height();
  outer.box.reserve(64, 64, W, H);
  inner.roi = fit_roi(outer.box, W, H, inner.netImage->width(), inner.netImage->height());
  int rc = 0;
  {
    // The lock covers just the crop, the one user of the scratch blob here; the network then runs
    // without holding up other tasks' crops.
    std::lock_guard<std::mutex> lock(scratch_mutex());
    rc = inner.netImage->crop_resize(*outer.pOrigImage, inner.roi, scratch_blob(), 123, 117, 104, 0, 0);
  }
  if (rc != 0) {
    // The input would still hold an earlier run's picture: no feature from it.
    LOG(ERROR) << "re-identification: cannot crop " << outer.box.print() << " out of the " << W << "x" << H
               << " image; no feature";
    // The cleared pointer is the failure signal that work and post_work test; the image itself
    // still belongs to the fetched resources.
    inner.netImage.reset();
  }
}

void TaskFuncReId::work(OuterTypeReId& outer, InnerTypeReId& inner) {
  Benchmark probe(kProbeReIdWork);
  if (!inner.netImage) return;
  const ResourceMap inputs = pick(inner.resources, _inputResourceId);
  const ResourceMap outputs = pick(inner.resources, _outputResourceId);
  _network->forward(inputs, outputs);
}

void TaskFuncReId::post_work(OuterTypeReId& outer, InnerTypeReId& inner) {
  Benchmark probe(kProbeReIdPostWork);
  if (!inner.netImage) {
    outer.feature.reset();
    return;
  }
  std::shared_ptr<ResourceBase> output;
  // The map needs no null test here: produce_inner could only obtain netImage through an entry of
  // it.
  auto it = inner.resources->find(kResourceReIdOutput);
  if (it != inner.resources->end()) output = it->second;
  outer.feature = convert<BlobSSCFloat>(output, where(__LINE__, "post_work"))->to_float(false);
}

void TaskFuncReId::run_once_alone(const std::shared_ptr<ImageBase>& pImage) {
  CHECK(pImage) << "run_once_alone: null image refused";
  std::vector<ORVI_MODEL_BLOB_INFO_S> inputInfo;
  std::vector<ORVI_MODEL_BLOB_INFO_S> outputInfo;
  _network->blob_info(inputInfo, outputInfo);
  CHECK(inputInfo.size() == 1);
  CHECK(outputInfo.size() == 1);
  // No crop, resize or format conversion happens on this path, so the image has to match the
  // network's input exactly: one NV12 blob with its height in shape[1] and its width in shape[2].
  CHECK(inputInfo[0].enBlobType == MI_IPU_FORMAT_NV12);
  CHECK(inputInfo[0].shape.size() >= 3) << "the input shape has " << inputInfo[0].shape.size() << " entries";
  const int height_req = inputInfo[0].shape[1];
  const int width_req = inputInfo[0].shape[2];
  CHECK(height_req == pImage->height());
  CHECK(width_req == pImage->width());
  CHECK(pImage->format() == ImageFormat::NV12) << "run_once_alone: the image is not NV12";

  // The input is the image's own media memory.
  auto inInfo = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(inputInfo[0]);
  inInfo->pVirAddr = pImage->data();
  inInfo->u64PhyAddr = pImage->phyAddr();
  auto inBlob = std::make_shared<BlobSSCImage>(inInfo, kResourceReIdInput, enum_convert("RESOURCE", kResourceReIdInput));
  // The blob shares ownership of the image, whose memory the network reads during the forward
  // pass.
  inBlob->image = pImage;

  // The output goes to the shared buffer, checked against this network's output size.
  std::lock_guard<std::mutex> lock(alone_output_mutex());
  const std::shared_ptr<MmzMemory>& buffer = alone_output_of_size(outputInfo[0].u32BufSize);
  auto outInfo = std::make_shared<ORVI_MODEL_BLOB_INFO_S>(outputInfo[0]);
  outInfo->pVirAddr = buffer->virAddr();
  outInfo->u64PhyAddr = buffer->phyAddr();
  auto outBlob = std::make_shared<BlobSSCFloat>(outInfo, kResourceReIdOutput,
                                                enum_convert("RESOURCE", kResourceReIdOutput));

  const ResourceMap inputs{{kResourceReIdInput, inBlob}};
  const ResourceMap outputs{{kResourceReIdOutput, outBlob}};
  // The result is not converted or returned; it stays in the shared buffer until another pass
  // overwrites it.
  _network->forward(inputs, outputs);
}

// Null until a run_once_alone has created the buffer. The returned pointer keeps its block alive
// even if a later call puts a larger one in the slot, but the mutex covers only the copying of the
// pointer, not the caller's reading of the contents.
std::shared_ptr<MmzMemory> TaskFuncReId::alone_output_buffer() {
  std::lock_guard<std::mutex> lock(alone_output_mutex());
  return alone_output_slot();
}
