// Frame server: guided-filter coefficients enlarged to 1280 x 720 by the scaler (port 36729).
//   mt_net_gf_scaled <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryGfScaled>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
