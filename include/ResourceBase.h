#pragma once
// Resources: the named, counted things a task reads and writes (images, tensors), owned
// through std::shared_ptr, and convert<T>, which turns a generic resource back into its
// concrete type.

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <string>

class ImageBase;

class ResourceBase {
 public:
  ResourceBase() = default;
  ResourceBase(uint64_t id_, std::string name_, int32_t readCnt_ = 0)
      : id(id_), name(std::move(name_)), readCnt(readCnt_) {}
  virtual std::string print() const { return "resName: " + name + ", readCnt: " + std::to_string(readCnt); }
  virtual void clean_content() {}
  virtual ~ResourceBase() = default;

  uint64_t id = 0;
  std::string name;
  int32_t readCnt = 0;
};

// An image resource.
class ResourceImage : public ResourceBase {
 public:
  ResourceImage() = default;
  ResourceImage(std::shared_ptr<ImageBase> image_, uint64_t id_, std::string name_)
      : ResourceBase(id_, std::move(name_)), image(std::move(image_)) {}
  void clean_content() override {}

  std::shared_ptr<ImageBase> image;
};

// src as a T; an empty source or one of another type ends the process.
template <typename T>
std::shared_ptr<T> convert(const std::shared_ptr<ResourceBase>& src, const std::string& desc) {
  std::shared_ptr<T> ptr = std::dynamic_pointer_cast<T>(src);
  CHECK(ptr) << desc << ": not registered or wrong type, src desc = " << (src ? src->print() : std::string("null"));
  return ptr;
}
