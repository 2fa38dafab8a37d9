/*
 * Checks the task that turns a box in a picture into a feature of 256 floats. fit_roi works out
 * the crop window as fractions of the image; run_once crops that window into the 128 x 256 network
 * input, runs the network and returns a feature of unit length. run_once_alone skips the crop and
 * hands the caller's image straight to the network, writing into one output buffer shared by the
 * whole process. Real networks serve for the features, fake and recording ones for the refusals
 * and the addresses. The test that expects no buffer at its start needs a process in which
 * run_once_alone has not yet run.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "BlobBase.h"
#include "Factories.h"
#include "ReIdTestSupport.h"
#include "TaskFunc/TaskFuncReId.h"
#include "platform/media/MmzMemory.h"
#include "platform/nn/Benchmark.h"

namespace {

// ---- the crop window ------------------------------------------------------------------

TEST(ReIdFitRoi, WindowTable) {
  // A window may cover at most 0.95 of the image area. Scaling both sides by the square root,
  // about 0.975, brings a full box from area 1 to 0.95 and keeps its shape.
  const float s = std::sqrt(0.95f);
  // The window's limiting side fills the 128 x 256 input and t is the length the other side gets
  // there. t is rounded to the even number e = 2 x round(t / 2), at least 2, and that side of the
  // box is scaled by e / t. For t = 21.33, half is 10.67, which rounds to 11, so e = 22.
  struct Case {
    const char* what;
    BoundBox<float> box;
    // The image size in pixels. The boxes are fractions of it, so the same box can be wide in one
    // image and tall in another.
    int W, H;
    // Left, top, right and bottom, as fractions of the image.
    std::vector<float> roi;
  } cases[] = {
      // 100 x 100 px: wider than the 128 x 256 input, t = 128 is even: the height stays.
      {"wide branch, even already", {0.4f, 0.4f, 0.5f, 0.5f}, 1000, 1000, {0.4f, 0.4f, 0.5f, 0.5f}},
      // 50 x 600 px: narrower; t = 256 * 50 / 600 = 21.33 -> 22: width x 22 / 21.33 about its centre.
      {"tall branch", {0.45f, 0.2f, 0.5f, 0.8f}, 1000, 1000,
       {0.475f - 0.025f * 1.03125f, 0.2f, 0.475f + 0.025f * 1.03125f, 0.8f}},
      // 300 x 100 px, wider: t = 128 * 100 / 300 = 42.67 -> 42: height x 42 / 42.67 about its centre.
      {"wide branch, rounded down", {0.1f, 0.1f, 0.4f, 0.2f}, 1000, 1000,
       {0.1f, 0.15f - 0.05f * 0.984375f, 0.4f, 0.15f + 0.05f * 0.984375f}},
      // 10 x 100 px of a 100 x 1000 image: narrower, t = 25.6 -> 26.
      {"tall branch, rounded up", {0.1f, 0.1f, 0.2f, 0.2f}, 100, 1000,
       {0.15f - 0.05f * 1.015625f, 0.1f, 0.15f + 0.05f * 1.015625f, 0.2f}},
      // 27 x 256 px: t = 27, halves go away from zero: 13.5 -> 14, e = 28.
      {"even rounding of a half", {0.25f, 0.f, 0.35546875f, 1.f}, 256, 256, {0.248046875f, 0.f, 0.357421875f, 1.f}},
      // 2 x 1000 px: t = 0.512 rounds to 0, raised to 2.
      {"at least two", {0.5f, 0.f, 0.502f, 1.f}, 1000, 1000,
       {0.501f - 0.001f * 3.90625f, 0.f, 0.501f + 0.001f * 3.90625f, 1.f}},
      // Zero width counts as 0.001: 1 x 600 px, t = 0.4267 -> 2.
      {"zero width", {0.5f, 0.2f, 0.5f, 0.8f}, 1000, 1000,
       {0.5f - 0.0005f * 2.f / (256.f / 600.f), 0.2f, 0.5f + 0.0005f * 2.f / (256.f / 600.f), 0.8f}},
      // The whole image: shrunk to sqrt(0.95) of each side about the centre.
      {"full box", {0.f, 0.f, 1.f, 1.f}, 128, 256, {0.5f - 0.5f * s, 0.5f - 0.5f * s, 0.5f + 0.5f * s, 0.5f + 0.5f * s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> roi = TaskFuncReId::fit_roi(c.box, c.W, c.H, 128, 256);
    ASSERT_EQ(roi.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(roi[i], c.roi[i], 1e-5) << i;
    // The area limit is checked in every row, not just for the full box; the small extra allows
    // for float rounding.
    EXPECT_LE((roi[2] - roi[0]) * (roi[3] - roi[1]), 0.95f + 1e-6f);
  }
}

// The scaled side of the window is an even number of input pixels.
TEST(ReIdFitRoi, ScaledSideIsEven) {
  // A height of 0.11 makes the box 400 x 110 px. Its side in the input would be 128 x 110 / 400 =
  // 35.2, which becomes 36.
  for (float h : {0.11f, 0.237f, 0.5f, 0.61f}) {
    const BoundBox<float> box(0.2f, 0.1f, 0.6f, 0.1f + h);  // 400 x (h x 1000) px of 1000 x 1000
    const std::vector<float> roi = TaskFuncReId::fit_roi(box, 1000, 1000, 128, 256);
    const float bw = (roi[2] - roi[0]) * 1000.f, bh = (roi[3] - roi[1]) * 1000.f;
    // Compares the window's shape with 128:256 by cross-multiplying, to find which input side it
    // fills. The other side is the one that must be even.
    if (256.f * bw > 128.f * bh) {
      const float side = 128.f * bh / bw;
      // Measures the distance to the nearest even number, with room for the float error of going
      // to fractions and back.
      EXPECT_NEAR(side, 2.f * std::round(side / 2.f), 1e-3) << h;
    } else {
      const float side = 256.f * bw / bh;
      EXPECT_NEAR(side, 2.f * std::round(side / 2.f), 1e-3) << h;
    }
  }
}

// ---- run_once_alone --------------------------------------------------------------------

class ReIdTask : public ::testing::Test {
 protected:
  // Must come before the test bodies, which take the network and its resource store from
  // process-wide singletons.
  void SetUp() override { open_reid_config(); }
};

TEST_F(ReIdTask, FactoryBuildsTheTaskNamedInTheEnumeration) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->print(), "TASKFUNC_REID");
  EXPECT_EQ(task->inputResourceId(), kResourceReIdInput);
  EXPECT_EQ(task->outputResourceId(), kResourceReIdOutput);
  // Height comes before width here, whereas fit_roi takes the width first. Mixing up the two
  // orders would turn the input on its side.
  EXPECT_EQ(task->inputShape(), (std::vector<int32_t>{1, 256, 128, 3}));
  EXPECT_EQ(task->outputShape(), (std::vector<int32_t>{1, 256}));
}

// Each case breaks one condition and names the check that must stop the run. The messages are
// regular expressions, so their brackets and dots need care when a check is reworded.
TEST_F(ReIdTask, RunOnceAloneChecksAreFatal) {
  auto nv12 = [](int h, int w) {
    ORVI_MODEL_BLOB_INFO_S b;
    b.enBlobType = MI_IPU_FORMAT_NV12;
    b.shape = {1, h, w, 3};
    // The shape says three channels, but NV12 holds a full brightness plane and a half-size colour
    // plane, so a 128 x 256 picture takes 128 x 256 x 3 / 2 = 49152 bytes.
    b.u32BufSize = static_cast<uint32_t>(h * w * 3 / 2);
    b.u64ResourceId = kResourceReIdInput;
    return b;
  };
  ORVI_MODEL_BLOB_INFO_S out = FakeNetwork::fp32(256);
  ORVI_MODEL_BLOB_INFO_S u8 = nv12(256, 128);
  // Only the type differs from a valid input, so no other check can be the one that fires.
  u8.enBlobType = MI_IPU_FORMAT_U8;
  struct Case {
    const char* what;
    std::vector<ORVI_MODEL_BLOB_INFO_S> inputs, outputs;
    // The size of the image passed in. The last case gets both sides wrong and expects the height
    // to be named, which fixes the order of the checks.
    int imageW, imageH;
    const char* message;
  } cases[] = {
      {"two inputs", {nv12(256, 128), nv12(256, 128)}, {out}, 128, 256, "Check failed: inputInfo.size\\(\\) == 1 "},
      {"no output", {nv12(256, 128)}, {}, 128, 256, "Check failed: outputInfo.size\\(\\) == 1 "},
      {"input not NV12", {u8}, {out}, 128, 256, "Check failed: inputInfo\\[0\\].enBlobType == MI_IPU_FORMAT_NV12 "},
      {"height differs", {nv12(256, 128)}, {out}, 128, 128, "Check failed: height_req == pImage->height\\(\\) "},
      {"width differs", {nv12(256, 128)}, {out}, 64, 256, "Check failed: width_req == pImage->width\\(\\) "},
      {"both differ: height first", {nv12(256, 128)}, {out}, 64, 128, "Check failed: height_req == pImage->height"},
  };
  auto store = singleton_NetworkStore()->get_FrameResourceStore(kTaskFuncReId, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeNetwork>(c.inputs, c.outputs);
    TaskFuncReId task(fake, store);
    auto image = produce_mmz_ImageYuv420sp(c.imageW, c.imageH, nullptr);
    EXPECT_DEATH(task.run_once_alone(image), c.message);
    EXPECT_EQ(fake->forwards, 0);
  }
  // This network is valid in every respect, so the two deaths below can come only from the image.
  auto fake = std::make_shared<FakeNetwork>(std::vector<ORVI_MODEL_BLOB_INFO_S>{nv12(256, 128)},
                                            std::vector<ORVI_MODEL_BLOB_INFO_S>{out});
  TaskFuncReId task(fake, store);
  EXPECT_DEATH(task.run_once_alone(nullptr), "null image refused");
  // The size is right for the network, so it is the pixel format that gets refused.
  EXPECT_DEATH(task.run_once_alone(produce_mmz_ImageRgb(128, 256, nullptr)), "the image is not NV12");
}

// The recorder notes the addresses it is given and passes the call on to the real network. Equal
// virtual and physical addresses prove that the network reads the caller's own memory.
TEST_F(ReIdTask, RunOnceAloneHandsTheImageOverWithoutACopy) {
  auto recorder = std::make_shared<RecordingNetwork>(singleton_NetworkStore()->fetch(kTaskFuncReId));
  TaskFuncReId task(recorder, singleton_NetworkStore()->get_FrameResourceStore(kTaskFuncReId, true));
  auto image = smooth_picture(128, 256, 7);
  task.run_once_alone(image);
  ASSERT_EQ(recorder->forwards, 1);
  EXPECT_EQ(recorder->inVir, image->data());
  EXPECT_EQ(recorder->inPhy, image->phyAddr());
  EXPECT_EQ(recorder->inImage, image);
  // Fetched after the run, because the buffer does not exist before the first call.
  auto buffer = TaskFuncReId::alone_output_buffer();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(recorder->outVir, buffer->virAddr());
  EXPECT_EQ(recorder->outPhy, buffer->phyAddr());
  // The real network wrote the picture's feature there: unit length, as run_once gives for
  // a window that covers the whole image.
  const float* f = reinterpret_cast<const float*>(buffer->data());
  // A unit-length vector has squares that sum to 1. Stale or partly written output would almost
  // surely miss that.
  float norm = 0.f;
  for (int i = 0; i < 256; ++i) norm += f[i] * f[i];
  EXPECT_NEAR(norm, 1.f, 1e-4);
}

TEST_F(ReIdTask, OutputBufferIsAllocatedOnceOverManyCalls) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  auto image = produce_mmz_ImageYuv420sp(128, 256, nullptr);
  // Holds only while nothing in the process has called run_once_alone.
  EXPECT_FALSE(TaskFuncReId::alone_output_buffer());
  task->run_once_alone(image);
  const auto first = TaskFuncReId::alone_output_buffer();
  ASSERT_TRUE(first);
  // At least 256 x 4 = 1024 bytes; a larger block is accepted.
  EXPECT_GE(first->size(), 256u * sizeof(float));
  // Taken after the first call, so the one allocation that is allowed is not counted as growth.
  const MmzPoolStats before = mmz_pool_stats();
  for (int i = 0; i < 500; ++i) task->run_once_alone(image);
  const MmzPoolStats after = mmz_pool_stats();
  // The same object as before, so the 500 calls did not replace it with another of equal size.
  EXPECT_EQ(TaskFuncReId::alone_output_buffer(), first);
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.used, before.used);
}

// A second network with a larger output gets a buffer of its size, not the first one's.
TEST_F(ReIdTask, OutputBufferGrowsForALargerOutput) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  auto image = produce_mmz_ImageYuv420sp(128, 256, nullptr);
  task->run_once_alone(image);
  // The size is kept as a number, since the buffer may be replaced by the larger run below.
  const size_t small = TaskFuncReId::alone_output_buffer()->size();

  ORVI_MODEL_BLOB_INFO_S in;
  in.enBlobType = MI_IPU_FORMAT_NV12;
  in.shape = {1, 256, 128, 3};
  in.u64ResourceId = kResourceReIdInput;
  // An output of 4096 floats needs 16384 bytes, sixteen times what the first network writes.
  auto big = std::make_shared<FakeNetwork>(std::vector<ORVI_MODEL_BLOB_INFO_S>{in},
                                           std::vector<ORVI_MODEL_BLOB_INFO_S>{FakeNetwork::fp32(4096)});
  TaskFuncReId other(big, singleton_NetworkStore()->get_FrameResourceStore(kTaskFuncReId, true));
  other.run_once_alone(image);
  ASSERT_EQ(big->forwards, 1);
  EXPECT_TRUE(big->outputFitsItsBlock) << "the output blob reaches past its media-memory block";
  EXPECT_GE(TaskFuncReId::alone_output_buffer()->size(), 4096u * sizeof(float));
  // Shows that the buffer really grew. If the first one had already been large enough, the checks
  // above would prove nothing about growth.
  EXPECT_GT(TaskFuncReId::alone_output_buffer()->size(), small);
  // The first network still runs on the grown buffer.
  task->run_once_alone(image);
}

// ---- run_once ----------------------------------------------------------------------------

TEST_F(ReIdTask, RunOnceGivesTheFeatureAndSetsTheRunStamp) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  auto picture = smooth_picture(640, 480, 11);
  // The stamp exists from construction on, so the run has to be shown to move it forward.
  const double built = task->runStamp();

  // Lets the clock advance, as two equal stamps would fail the strict comparison.
  wait_a_little();
  // The box is 128 x 288 px, narrower than the input, so t = 256 x 128 / 288 = 113.78 becomes 114
  // and the window is widened slightly to 128.25 px.
  auto a = task->run_once(picture, BoundBox<float>(0.3f, 0.2f, 0.5f, 0.8f));
  const double afterRun = task->runStamp();
  EXPECT_GT(afterRun, built);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->shape(), (std::vector<int>{1, 256}));
  float norm = 0.f;
  for (int i = 0; i < a->count(); ++i) norm += a->underneath()->pData[i] * a->underneath()->pData[i];
  EXPECT_NEAR(norm, 1.f, 1e-4);

  // The same person a few pixels over is near; another place of the picture is far.
  auto near = task->run_once(picture, BoundBox<float>(0.305f, 0.21f, 0.505f, 0.81f));
  auto far = task->run_once(picture, BoundBox<float>(0.7f, 0.1f, 0.9f, 0.7f));
  ASSERT_TRUE(near && far);
  // The nearby box has a fixed floor, while the distant one is judged against it by a margin of
  // 0.2. This tests that features tell places apart, without relying on an absolute value for the
  // distant one.
  EXPECT_GT(a->similarity(*near), 0.9);
  EXPECT_LT(a->similarity(*far), a->similarity(*near) - 0.2);

  // run_once_alone and the list form leave the stamp alone.
  const double stamp = task->runStamp();
  // Without the wait, a stamp written again within one clock step could look unchanged.
  wait_a_little();
  task->run_once_alone(produce_mmz_ImageYuv420sp(128, 256, nullptr));
  auto list = task->run_once(picture, std::vector<BoundBox<float>>{BoundBox<float>(0.3f, 0.2f, 0.5f, 0.8f),
                                                                   BoundBox<float>(0.7f, 0.1f, 0.9f, 0.7f)});
  EXPECT_EQ(task->runStamp(), stamp);
  ASSERT_EQ(list.size(), 2u);
  // The list form returns features in the order of its boxes, and each matches what the single
  // form gave for the same box.
  EXPECT_NEAR(list[0]->distance(*a), 0.0, 1e-6);
  EXPECT_NEAR(list[1]->distance(*far), 0.0, 1e-6);
}

// The unchanged count of the work probe shows that the network was not run at all, not merely that
// its result was dropped.
TEST_F(ReIdTask, ListFormWithoutBoxesRunsNothing) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  const uint64_t runs = Benchmark::stats(kProbeReIdWork).count;
  EXPECT_TRUE(task->run_once(smooth_picture(64, 64, 3), std::vector<BoundBox<float>>{}).empty());
  EXPECT_EQ(Benchmark::stats(kProbeReIdWork).count, runs);
}

// Every stage runs inside its probe, once per box.
TEST_F(ReIdTask, StagesRunInsideTheirProbes) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  // Reset after the task is built, so the counts below belong to this one run.
  Benchmark::reset_all();
  task->run_once(smooth_picture(320, 240, 5), BoundBox<float>(0.1f, 0.1f, 0.4f, 0.9f));
  for (int id : {kProbeReIdPreWork, kProbeReIdWork, kProbeReIdPostWork, kProbeReIdRunOnce})
    EXPECT_EQ(Benchmark::stats(id).count, 1u) << id;
  // The outer probe encloses the work stage and so cannot report less time.
  EXPECT_GE(Benchmark::stats(kProbeReIdRunOnce).totalMs, Benchmark::stats(kProbeReIdWork).totalMs);
}

// A window that reaches past the image edge is padded, never read outside the image: the
// fill shows where the picture is not.
TEST_F(ReIdTask, WindowPastTheEdgeIsPadded) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  auto picture = smooth_picture(640, 480, 13);
  // A wide box at the top edge: the fit makes it taller, above the image.
  auto edge = task->run_once(picture, BoundBox<float>(0.2f, 0.f, 0.8f, 0.1f));
  // The same box moved down by 0.3 of the height, so it touches no edge of the image.
  auto inside = task->run_once(picture, BoundBox<float>(0.2f, 0.3f, 0.8f, 0.4f));
  ASSERT_TRUE(edge && inside);
  EXPECT_EQ(edge->count(), 256);
}

// A crop that fails has to give a null result. Running the network anyway would return the feature
// of whatever picture the reused input still holds.
TEST_F(ReIdTask, RefusedCropGivesNoFeature) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  // An earlier run leaves its picture in the reused input.
  ASSERT_TRUE(task->run_once(smooth_picture(320, 240, 5), BoundBox<float>(0.1f, 0.1f, 0.4f, 0.9f)));
  // The box is the one that worked above, so the RGB picture alone causes the refusal.
  EXPECT_FALSE(task->run_once(produce_mmz_ImageRgb(320, 240, nullptr), BoundBox<float>(0.1f, 0.1f, 0.4f, 0.9f)));
  const float nan = std::nanf("");
  // Here the picture is fine and a single NaN edge of the box is enough for a refusal.
  EXPECT_FALSE(task->run_once(smooth_picture(320, 240, 5), BoundBox<float>(nan, 0.1f, 0.4f, 0.9f)));
}

// A missing or empty picture ends the process, unlike a refused crop, which returns null. Callers
// have to check the image before the call.
TEST_F(ReIdTask, ImagesWithoutPixelsAreFatal) {
  auto task = produce_TaskFuncSpecific<TaskFuncReId>(kTaskFuncReId, "test");
  EXPECT_DEATH(task->run_once(nullptr, BoundBox<float>(0.1f, 0.1f, 0.4f, 0.9f)), "null image refused");
  // A picture object of size 0 x 0 gets past the null check and is caught by the size check that
  // follows.
  EXPECT_DEATH(task->run_once(produce_mmz_ImageYuv420sp(0, 0, nullptr), BoundBox<float>(0.1f, 0.1f, 0.4f, 0.9f)),
               "Check failed: outer.pOrigImage->width\\(\\) > 0 and outer.pOrigImage->height\\(\\) > 0 ");
}

}  // namespace
