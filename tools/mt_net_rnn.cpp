// Frame server: mask with RGB, rnn model (port 36729).
//   mt_net_rnn <cfg_root_dir>

#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"
#include "tools/common/ModelHandlers.h"

using TcpFrameReaderSession = FrameSession<ModelHandler<&kEntryRnn>>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
