// Offline check: the blend of mt_file_gf_blend with the maps taken from a file.
//   mt_file_gf_blend_maps <cfg_root_dir> <large_yuv> <small_yuv> <height> <width> <a0a1b0b1_file>

#include "tools/common/FileGfBlend.h"

int main(int argc, char** argv) { return file_gf_blend_main(argc, argv, true); }
