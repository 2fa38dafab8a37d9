#pragma once
// Backgrounds of the blend tools, and the board paths they are read from.
//
// Board paths ("/app/sd/nfsroot/...") are taken under the folder named by the environment
// variable TRK_BOARD_ROOT when it is set (a development machine has no such folders).

#include <memory>
#include <string>

#include "Buffer.h"

std::string board_path(const std::string& path);

// NV12 of a x b pixels: Y bytes 255, then (a x b) / 4 UV pairs (0x2C, 0x15). Made on the
// first call; later calls with the same sizes return it, other sizes are refused (null,
// error line with both sizes).
std::shared_ptr<BufferRaw> getBackground(int a, int b);

// The image a background file is read into; the load gives it the picture's own size.
constexpr int kBackgroundImageWidth = 1920;
constexpr int kBackgroundImageHeight = 1080;

// The JPEG at path scaled to width x height NV12, packed rows (width x height x 3 / 2 bytes).
// The file is read into a kBackgroundImageWidth x kBackgroundImageHeight image first.
// Made on the first call that succeeds; a file that cannot be read gives null with an error
// naming it (the next call tries again). Later calls with the same sizes return it, other
// sizes are refused (null, error line with both sizes).
std::shared_ptr<BufferRaw> getBackgroundFromFile(const std::string& path, int height, int width);

// The picture size of the JPEG file at path, from its frame header (nothing is decoded);
// false when the file cannot be read or has no frame header before its first scan.
bool jpeg_picture_size(const std::string& path, int* width, int* height);
