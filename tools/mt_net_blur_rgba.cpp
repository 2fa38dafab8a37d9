// Frame server: mask with blurred RGB (port 36729).
//   mt_net_blur_rgba <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryBlurRgba>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
