// Frame server: guided-filter coefficients resized to 1280 x 720 by the resize engine (port 36729).
//   mt_net_gf_resized <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryGfResized>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
