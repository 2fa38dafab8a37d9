// Frame server: guided-filter coefficients (port 36729).
//   mt_net_gf <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryGf>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
