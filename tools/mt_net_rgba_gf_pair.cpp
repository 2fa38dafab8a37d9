// Frame servers: guided-filter coefficients on port 36730, mask with RGB on port 36729.
//   mt_net_rgba_gf_pair <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession_GF = FrameSession<ModelHandler<&kEntryGf>>;
using TcpFrameReaderSession_RGBA = FrameSession<ModelHandler<&kEntryRgba>>;

int main(int argc, char** argv) { return pair_main<TcpFrameReaderSession_GF, TcpFrameReaderSession_RGBA>(argc, argv); }
