// Frame server: mask with blurred RGB, portrait model (port 36729).
//   mt_net_blur_rgba_portrait <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryBlurRgbaPortrait>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
