// Offline check: guided-filter network on a small NV12 image, its maps saved, the large image
// blended with the NEON and the scalar routine, both results saved as JPEG.
//   mt_file_gf_blend <cfg_root_dir> <large_yuv> <small_yuv> <height> <width>

#include "tools/common/FileGfBlend.h"

int main(int argc, char** argv) { return file_gf_blend_main(argc, argv, false); }
