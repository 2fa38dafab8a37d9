#pragma once
// An HTTP request: method, URL (path and query) and the message parts.

#include <memory>
#include <string>

#include "platform/webcc/message.h"

namespace webcc {

class Request : public Message {
 public:
  Request() = default;
  Request(std::string method, std::string url) : _method(std::move(method)), _url(std::move(url)) {}

  const std::string& method() const { return _method; }
  const std::string& url() const { return _url; }
  // The URL up to the query ("?"), without it.
  std::string path() const;
  // The query's value for `key` ("" when absent); "a=1&b=2" style, no unescaping.
  std::string query(const std::string& key) const;

  // "<METHOD> <url> HTTP/1.1", the headers, a blank line and the body.
  std::string Dump() const;

 private:
  std::string _method;
  std::string _url;
};

using RequestPtr = std::shared_ptr<Request>;

}  // namespace webcc
