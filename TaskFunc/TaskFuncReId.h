#pragma once
// The re-identification task: crops a person's box out of a camera image, fits it into the
// network's NV12 input, runs the network and hands back its output as a float feature, the
// appearance by which a target is recognised again. run_once_alone runs the network on a
// whole image of the input's size and throws the output away (the service's run loop).
//
// Process-wide state (shared by every task object): a media-memory scratch blob for the
// crop-and-resize, used under a mutex, and the output buffer of run_once_alone, made on
// the first call and grown when a network's output needs more bytes; the forward passes of
// run_once_alone write it one at a time, under its mutex.

#include <cstdint>
#include <memory>
#include <vector>

#include "BlobBase.h"
#include "Factories.h"
#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Network.h"
#include "platform/nn/Resources.h"
#include "platform/util/geometry.h"

// The task id of re-identification in the "TASKFUNC" enumeration.
constexpr uint64_t kTaskFuncReId = 5;
// "RESOURCE" identifiers of the network's input image and output feature.
constexpr uint64_t kResourceReIdInput = 262144;
constexpr uint64_t kResourceReIdOutput = 524288;

// Timing probes (Benchmark identifiers).
constexpr int kProbeReIdPreWork = 10012;
constexpr int kProbeReIdWork = 10013;
constexpr int kProbeReIdPostWork = 10014;
constexpr int kProbeReIdRunOnce = 10015;

// One call: the camera image, the person's box (normalised left, top, right, bottom) and
// the resulting feature.
struct OuterTypeReId {
  std::shared_ptr<ImageBase> pOrigImage;
  BoundBox<float> box;
  std::shared_ptr<BlobGeneral<float>> feature;
};

// One run: the crop window (normalised), the network's input image and the run's resources.
struct InnerTypeReId {
  std::vector<float> roi;
  std::shared_ptr<ImageBase> netImage;
  std::shared_ptr<ResourceMap> resources;
};

class TaskFuncReId : public TaskFuncBase<OuterTypeReId, InnerTypeReId> {
 public:
  // Built by produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, ...). A null network or
  // frame resource store is fatal.
  TaskFuncReId(const std::shared_ptr<NetworkWrapperBase>& network,
               const std::shared_ptr<FrameResourceStore>& frameStore);
  ~TaskFuncReId() override;

  // The feature of the person in `box` of `image`; stores the run stamp. A null image, or
  // one without width or height, is fatal; a window the crop refuses (a non-finite box, a
  // source that is not an NV12 media-memory image) gives a null feature.
  std::shared_ptr<BlobGeneral<float>> run_once(const std::shared_ptr<ImageBase>& image, const BoundBox<float>& box);
  // One feature per box, in the order of the boxes; the run stamp is left alone.
  std::vector<std::shared_ptr<BlobGeneral<float>>> run_once(const std::shared_ptr<ImageBase>& image,
                                                            const std::vector<BoundBox<float>>& boxes);
  // Runs the network on the whole image, handed over without a copy. The network must have
  // one NV12 input of the image's size and one output, the image must be NV12; otherwise
  // (and for a null image) the process ends.
  void run_once_alone(const std::shared_ptr<ImageBase>& image);

  std::shared_ptr<InnerTypeReId> produce_inner() override;
  void pre_work(OuterTypeReId& outer, InnerTypeReId& inner) override;
  void work(OuterTypeReId& outer, InnerTypeReId& inner) override;
  void post_work(OuterTypeReId& outer, InnerTypeReId& inner) override;

  // The crop window for a box already kept inside the image (BoundBox::reserve): the box is
  // stretched about its centre to the input's aspect ratio with its scaled side an even
  // number of input pixels, then shrunk to cover at most 95 % of the image.
  static std::vector<float> fit_roi(const BoundBox<float>& box, int imageWidth, int imageHeight, int netWidth,
                                    int netHeight);

  // The output buffer of run_once_alone; null before the first call.
  static std::shared_ptr<MmzMemory> alone_output_buffer();

  uint64_t inputResourceId() const { return _inputResourceId; }
  uint64_t outputResourceId() const { return _outputResourceId; }
  const std::vector<int32_t>& inputShape() const { return _inputShape; }
  const std::vector<int32_t>& outputShape() const { return _outputShape; }

 private:
  // One feature (pre_work, work, post_work) with its probe; null when the crop is refused.
  std::shared_ptr<BlobGeneral<float>> feature_of(const std::shared_ptr<ImageBase>& image, const BoundBox<float>& box);

  uint64_t _inputResourceId;
  uint64_t _outputResourceId;
  std::shared_ptr<NetworkWrapperBase> _network;
  std::shared_ptr<FrameResourceStore> _frameStore;
  std::vector<int32_t> _inputShape;
  std::vector<int32_t> _outputShape;
  std::shared_ptr<void> _unused;
};
