// Frame server: mask of ABGR frames (port 36729).
//   mt_net_abgr <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderABGRSession = FrameSession<ModelHandler<&kEntryAbgr>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderABGRSession>(argc, argv); }
