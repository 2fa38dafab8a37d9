#pragma once
// The single-image mask tools: one segmentation model of the library on one JPEG image, ten
// timed calls (one for mt_file_mask), and the mask saved as a grey JPEG beside the image
// (<name>_mask.jpg). One implementation, one row per tool:
//
//   tool               model          image  network input                     mask     runs
//   mt_file_aaf        mask_aaf       NV12   two planes                        2w x 2h  10
//   mt_file_rnn        mask_rnn       NV12   two planes                        2w x 2h  10
//   mt_file_argb       mask_argb      RGB    4-byte pixels (0, B, G, R)        w x h    10
//   mt_file_rgba       mask_rgba      RGB    planes 0 and 1 as two planes      2w x 2h  10
//   mt_file_blur_rgba  maskblur_rgba  RGB    planes 0 and 1 as two planes      2w x 2h  10
//   mt_file_mask       mask           NV12   two planes                        w x h    1
//
// Exit status: 0 after the save; 2 without cfg_root_dir and image_path, or with an argument
// like an option; 1 when the image cannot be read (a missing file, anything but a regular
// file, a file over filebuffer::kMaxReadBytes, an I/O error) or resized, the model refuses, or
// the copy or the save fails, each after a line naming the file or the step. A failed save
// leaves what was at the mask path (an earlier result) as it was.

enum class MaskFileModel { Aaf, Rnn, Argb, Rgba, BlurRgba, Mask };

int mask_file_tool_main(MaskFileModel model, int argc, char** argv);
