// Frame server: the dcm tracking pair, region of interest carried from frame to frame (port 36729).
//   mt_net_dcm <cfg_root_dir>

#include "tools/common/DcmFd.h"
#include "tools/common/FrameServerMain.h"
#include "tools/common/FrameSession.h"

using TcpFrameReaderSession = FrameSession<DcmHandler>;

int main(int argc, char** argv) { return single_main<TcpFrameReaderSession>(argc, argv, dcm_set_control_args); }
