// mt_net_ffd as a client on the same device uses it: the server and mtclient share one media
// pool (TRK_MMZ_SHARED); mtclient places a picture there and sends its record, and the answer
// holds the bytes the library gives for that picture in this process.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/media/ImageBase.h"
#include "platform/media/MmzMemory.h"
#include "platform/mtclient/MtClient.h"
#include "platform/vismat/vismat.h"
#include "tests/support/TempDir.h"
#include "tests/tools/ToolProcess.h"

namespace {

// The answer's hash as mtclient prints it, from the library called here (private pool).
std::string expected_line(int w, int h, int pattern) {
  mtclient::Options o;
  o.width = w;
  o.height = h;
  o.pattern = pattern;
  std::string error;
  // Builds the pixel bytes from the same size and pattern the client is given on its command line,
  // so both processes describe one picture.
  const std::string payload = mtclient::make_payload(o, &error);
  auto img = produce_mmz_ImageYuv420sp(w, h, nullptr);
  const size_t stride = size_t(img->stride());
  // The payload is packed at w bytes a row while the image has its own stride, so rows are copied
  // one by one. NV12 has h luma rows and h/2 chroma rows: 72 rows for height 48.
  for (size_t r = 0; r < size_t(h) * 3 / 2; ++r) std::memcpy(img->data() + r * stride, payload.data() + r * w, size_t(w));
  const size_t plane = stride * size_t(h);
  const std::string rec = mtclient::ffd_record(mmz_addr32(img->data()), mmz_addr32(img->data() + plane),
                                               img->phyAddr(), img->phyAddr() + plane, uint32_t(stride), w, h);
  VismatImageInput in{};
  std::memcpy(&in, rec.data(), sizeof(in));  // little-endian host, as the record's layout
  VismatFfdResult result{};
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_EQ(orvi_vismat_ffd_invoke(in, &result), 0);
  // 16 hex digits and the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof(hex), "%016llx",
                static_cast<unsigned long long>(mtclient::fnv1a64(result.bytes, sizeof(result.bytes))));
  return std::string("FFD bytes=484 fnv=") + hex;
}

TEST(FfdSharedPool, MtclientAnsweredWithTheLibrarysBytes) {
  TempDir dir;
  ASSERT_EQ(orvi_vismat_lib_init(dir.path().c_str()), 0);
  // The process id keeps runs at the same time on separate pools; the unlink below drops a pool
  // left under a reused id.
  const std::string shm = "/trk_mmz_ffd_" + std::to_string(getpid());
  shm_unlink(shm.c_str());
  // The variable goes only to the child processes, so expected_line() here works on a pool of its
  // own and the answers cannot match merely by sharing its memory.
  trktest::ToolProcess tool(MT_NET_FFD_PATH, {dir.path(), "unused.jpg"}, {{"TRK_MMZ_SHARED", shm}},
                            dir.path() + "/tool.log");
  ASSERT_TRUE(tool.start());
  ASSERT_TRUE(tool.waitFor("TCP Server listening on 127.0.0.1:12393", 20000)) << tool.output();
  const std::string env = "TRK_MMZ_SHARED=" + shm + " ";
  auto client = [&](const std::string& args) {
    return trktest::run_command(env + trktest::emulatedCommand(MTCLIENT_PATH) + " " + args + " 2>&1");
  };

  const auto [first, firstStatus] = client("--ffd record --width 64 --height 48 --pattern 3 --count 2");
  EXPECT_EQ(firstStatus, 0) << first << tool.output();
  const std::string want = expected_line(64, 48, 3);
  // Two requests on one run must print the same line twice. stderr is merged into the output, so
  // an extra message would also fail this comparison.
  EXPECT_EQ(first, want + "\n" + want + "\n") << tool.output();

  const auto [bad, badStatus] = client("--ffd corrupt --width 64 --height 48 --timeout 500");
  EXPECT_EQ(badStatus, 1) << bad;
  EXPECT_EQ(bad, "NO REPLY\n");
  EXPECT_TRUE(tool.waitFor("ffd request refused: Y plane at 0x1000", 20000)) << tool.output();

  // A larger picture after the refused record shows that the refusal left the server able to
  // answer.
  const auto [again, againStatus] = client("--ffd record --width 320 --height 240 --pattern 9");
  EXPECT_EQ(againStatus, 0) << again << tool.output();
  EXPECT_EQ(again, expected_line(320, 240, 9) + "\n");
  // wait(0) gives -1 while the process is still running.
  EXPECT_EQ(tool.wait(0), -1) << "the server ended\n" << tool.output();

  const auto [noPool, noPoolStatus] =
      trktest::run_command(trktest::emulatedCommand(MTCLIENT_PATH) + " --ffd record 2>&1");
  EXPECT_EQ(noPoolStatus, 2) << noPool;
  EXPECT_NE(noPool.find("TRK_MMZ_SHARED"), std::string::npos) << noPool;
  tool.stop();
  shm_unlink(shm.c_str());
}

}  // namespace
