// Frame server: the dcm model's single invocation, 484-byte result (port 36729).
//   mt_net_fd <cfg_root_dir>

#include "tools/common/DcmFd.h"
#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"

using TcpFrameReaderSession = FrameSession<FdHandler>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv); }
