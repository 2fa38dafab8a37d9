#pragma once
// Message bodies. A StringBody holds its bytes in memory.

#include <memory>
#include <string>

namespace webcc {

class Body {
 public:
  virtual ~Body() = default;
  virtual size_t GetSize() const = 0;
  // The whole body as bytes.
  virtual const std::string& data() const = 0;
};

using BodyPtr = std::shared_ptr<Body>;

class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : _data(std::move(data)) {}
  size_t GetSize() const override { return _data.size(); }
  const std::string& data() const override { return _data; }

 private:
  std::string _data;
};

}  // namespace webcc
