#pragma once
// An HTTP response: status code and the message parts.

#include <memory>
#include <string>

#include "platform/webcc/globals.h"
#include "platform/webcc/message.h"

namespace webcc {

class Response : public Message {
 public:
  explicit Response(int status = status_codes::kOK) : _status(status) {}

  int status() const { return _status; }
  void set_status(int status) { _status = status; }

  // "HTTP/1.1 <code> <reason>", the headers, a blank line and the body.
  std::string Dump() const;

 private:
  int _status;
};

using ResponsePtr = std::shared_ptr<Response>;

}  // namespace webcc
