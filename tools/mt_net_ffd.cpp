// Face-feature request server on 127.0.0.1:12393 (see tools/common/FfdSession.h).
//   mt_net_ffd <cfg_root_dir> <image_path>     (image_path is not used)

#include "tools/common/FfdSession.h"

int main(int argc, char** argv) { return ffd_main(argc, argv); }
