#pragma once
// The frame reader: the camera frames the runtime hands to the tasks. On this machine
// there is no camera; the reader keeps the frame geometry and the frame gap (every
// gap-th frame is read) that the camera side sets.

#include <atomic>
#include <memory>

class FrameReader {
 public:
  virtual ~FrameReader() = default;
  // Base forms: every frame is read, and a new gap is ignored.
  virtual void set_gap(int gap) {}
  virtual int get_gap() const { return 1; }
  // Portrait frame: height greater than width.
  virtual bool is_vertical() const { return false; }
};

// The runtime's reader: keeps the gap and the frame size that were set.
class SyntheticFrameReader : public FrameReader {
 public:
  // Gaps below 1 are stored as 1.
  void set_gap(int gap) override;
  int get_gap() const override { return _gap.load(); }
  bool is_vertical() const override;
  // The size of the frames the camera delivers (1920 x 1080 until set).
  void set_frame_size(int width, int height);
  int frame_width() const { return _width.load(); }
  int frame_height() const { return _height.load(); }

 private:
  std::atomic<int> _gap{1};
  std::atomic<int> _width{1920};
  std::atomic<int> _height{1080};
};

// The process-wide reader, made on the first call (the flag is accepted for callers
// that ask to create it, and the reader is always created).
std::shared_ptr<SyntheticFrameReader> singleton_FrameReader(bool create = true);
