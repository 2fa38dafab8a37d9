// Single-image mask tool (see tools/common/MaskFileTool.h).
//   mt_file_rnn <cfg_root_dir> <image_path>

#include "tools/common/MaskFileTool.h"

int main(int argc, char** argv) { return mask_file_tool_main(MaskFileModel::Rnn, argc, argv); }
