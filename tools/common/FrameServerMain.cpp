#include "tools/common/FrameServerMain.h"

#include <malloc.h>
#include <unistd.h>

#include "Buffer.h"
#include "platform/log/LogRate.h"
#include "platform/runtime/StopSignals.h"
#include "platform/vismat/vismat.h"
#include "tools/common/FileTool.h"

int frame_tool_init(int argc, char** argv) {
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  google::InitGoogleLogging(argv[0]);
  if (hasUnknownFlag(argc, argv, "<cfg_root_dir>")) return 2;
  if (argc < 2) {
    LOG(ERROR) << "cfg_root_dir must be provided.";
    return 2;
  }
  // Each frame's model and scaler calls make large temporaries on the poller thread that
  // handles it. With the allocator's own threshold, which rises past such a block once one
  // is freed, every poller's arena would keep one for good (8 peers: about 35 MB after they
  // leave); mapped at a fixed size, as the replies are (Buffer.h), they go back when freed.
  mallopt(M_MMAP_THRESHOLD, int(BufferRaw::kMappedBytes));
  LOG(WARNING) << "orvi_vismat_lib_init from cfg file: " << argv[1];
  orvi_vismat_lib_init(argv[1]);
  return -1;
}

int frame_tool_serve(const std::vector<FrameServerStart>& servers) {
  // Before the first server starts the pollers' threads, so that they inherit the mask.
  const StopSignals stopSignals = StopSignals::blockAtStart();
  auto peerLines = std::make_shared<LogRunsAtStop>();
  std::vector<std::shared_ptr<TcpServer>> running;
  for (const auto& start : servers) {
    auto server = std::make_shared<TcpServer>(nullptr, false);
    try {
      start(server);
    } catch (const std::exception& e) {
      LOG(ERROR) << e.what();
      return 1;
    }
    peerLines->add(server->logRates());
    running.push_back(server);
  }
  // A stop signal ends the tool as it always did, after the counts of the lines its peers
  // caused that are still being left out.
  stopSignals.startThread([peerLines](int) { peerLines->endRuns(); });
  for (;;) pause();
}
