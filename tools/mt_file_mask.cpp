// Single-image mask tool (see tools/common/MaskFileTool.h).
//   mt_file_mask <cfg_root_dir> <image_path>

#include "tools/common/MaskFileTool.h"

int main(int argc, char** argv) { return mask_file_tool_main(MaskFileModel::Mask, argc, argv); }
