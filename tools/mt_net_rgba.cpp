// Frame server: mask with RGB (port 36729).
//   mt_net_rgba <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryRgba>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
