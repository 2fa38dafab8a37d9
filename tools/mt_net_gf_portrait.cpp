// Frame server: guided-filter coefficients, portrait model (port 36729).
//   mt_net_gf_portrait <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryGfPortrait>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
