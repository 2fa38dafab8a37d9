#pragma once
// A shaped block of media memory: the scratch and staging buffers of the hardware
// engines. The type argument is the number of bits per element (8, 16 or 32); the
// byte size is the product of the shape times the element size.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/MmzMemory.h"

class MmzBlob {
 public:
  // A shape with a negative entry or a type other than 8, 16 or 32 is fatal.
  MmzBlob(const std::vector<int>& shape, int type);

  const std::vector<int>& shape() const { return _shape; }
  int type() const { return _type; }
  size_t bytes() const { return _memory->size(); }
  uint8_t* data() const { return _memory->data(); }
  uint64_t phyAddr() const { return _memory->phyAddr(); }
  const std::shared_ptr<MmzMemory>& memory() const { return _memory; }
  void flush() const { _memory->flush(); }

 private:
  std::vector<int> _shape;
  int _type;
  std::shared_ptr<MmzMemory> _memory;
};
