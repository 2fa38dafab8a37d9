// Frame server: mask with RGB, portrait model (port 36729).
//   mt_net_rgba_portrait <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryRgbaPortrait>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
