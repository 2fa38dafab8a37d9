/*
 * Keeps the frame gap and size of one shared reader in atomics, so threads can set and read them
 * without a lock.
 */
#include "platform/frame/FrameReader.h"

void SyntheticFrameReader::set_gap(int gap) { _gap.store(gap < 1 ? 1 : gap); }

bool SyntheticFrameReader::is_vertical() const { return _height.load() > _width.load(); }

void SyntheticFrameReader::set_frame_size(int width, int height) {
  _width.store(width);
  _height.store(height);
}

std::shared_ptr<SyntheticFrameReader> singleton_FrameReader(bool) {
  static auto reader = std::make_shared<SyntheticFrameReader>();
  return reader;
}
