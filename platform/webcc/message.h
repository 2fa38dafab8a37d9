#pragma once
// What requests and responses share: an ordered header list (names compared without regard
// to case, as HTTP wants) and an optional body.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/webcc/body.h"

namespace webcc {

class Message {
 public:
  virtual ~Message() = default;

  // Replaces the header of that name, or appends it.
  void SetHeader(const std::string& name, const std::string& value);
  // The value of the header, "" when absent; `found` (optional) tells which.
  std::string GetHeader(const std::string& name, bool* found = nullptr) const;
  bool HasHeader(const std::string& name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return _headers; }

  // "Content-Type: <media type>[; charset=<charset>]". An empty media type sets no header.
  void SetContentType(const std::string& mediaType, const std::string& charset);

  void SetBody(BodyPtr body);
  const BodyPtr& body() const { return _body; }
  // The body's bytes; "" without a body.
  std::string data() const { return _body ? _body->data() : std::string(); }

  // The charset the message was built with ("" for none), whether or not a Content-Type
  // header carries it.
  const std::string& charset() const { return _charset; }
  const std::string& media_type() const { return _mediaType; }
  void set_charset(const std::string& charset) { _charset = charset; }
  void set_media_type(const std::string& mediaType) { _mediaType = mediaType; }

 protected:
  // The header block: one "Name: value" line per header, each ended by CRLF.
  std::string DumpHeaders() const;

 private:
  std::vector<std::pair<std::string, std::string>> _headers;
  BodyPtr _body;
  std::string _charset;
  std::string _mediaType;
};

}  // namespace webcc
