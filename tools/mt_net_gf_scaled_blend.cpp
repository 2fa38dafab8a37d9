// Frame server: guided-filter network, scaler and the NEON and scalar blends (port 36729).
//   mt_net_gf_scaled_blend <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/GfScaledBlend.h"

using TcpFrameReaderSession = FrameSession<GfScaledBlendHandler>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
