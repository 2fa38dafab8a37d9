#pragma once
// The offline guided-filter blend checks:
//   mt_file_gf_blend      <cfg_root_dir> <large_yuv> <small_yuv> <height> <width>
//   mt_file_gf_blend_maps <cfg_root_dir> <large_yuv> <small_yuv> <height> <width> <a0a1b0b1_file>
// The first runs the guided-filter network on the 416 x 224 NV12 image small_yuv and saves
// its raw maps; the second takes such maps from a file. Both enlarge the maps to the large
// image's height x width with the scaler, blend the large image over the plain background
// with the NEON and the scalar routine and save both results as JPEG files (board paths,
// see Background.h): "/app/sd/nfsroot/tmp/a0a1b0b1_cpu.bin" (first tool),
// "blend_output_{asm,cpu}.jpg" (first tool) and "blend_output_{asm,cpu}_instead.jpg".
//
// Exit status: 0 done ("Finished."); 2 a missing argument (the usage line), an argument like
// an option, or a height or width that is not a positive even decimal number; 1 any other failure, after an error
// line naming the file or the step: an input that cannot be read or has the wrong size (the
// "Check failed" lines), buffers that do not fit the media pool, a failed network or scaler
// call, a result that cannot be written. Result files are replaced whole or not at all.

// Runs one of the two tools; `fromMaps` selects the second.
int file_gf_blend_main(int argc, char** argv, bool fromMaps);

// A height or width argument: a positive even decimal number below 65536, else -1.
int parse_even_size(const char* text);
