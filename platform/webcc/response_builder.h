#pragma once
// Builds a response step by step: ResponseBuilder{}.Code(400).Body("text").Utf8()().
// The response gets a Content-Length header for its body, and a Content-Type header only
// when a media type was given (with "; charset=..." when a charset was given too).

#include <string>
#include <utility>
#include <vector>

#include "platform/webcc/response.h"

namespace webcc {

class ResponseBuilder {
 public:
  ResponseBuilder() = default;

  ResponseBuilder& Code(int status) {
    _status = status;
    return *this;
  }
  ResponseBuilder& Body(std::string data) {
    _body = std::make_shared<StringBody>(std::move(data));
    return *this;
  }
  ResponseBuilder& Body(BodyPtr body) {
    _body = std::move(body);
    return *this;
  }
  ResponseBuilder& MediaType(std::string mediaType) {
    _mediaType = std::move(mediaType);
    return *this;
  }
  ResponseBuilder& Charset(std::string charset) {
    _charset = std::move(charset);
    return *this;
  }
  ResponseBuilder& Utf8() { return Charset(charsets::kUtf8); }
  ResponseBuilder& Header(std::string name, std::string value) {
    _headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }

  // A new response from what was given so far.
  ResponsePtr operator()() const;

 private:
  int _status = status_codes::kOK;
  BodyPtr _body;
  std::string _mediaType;
  std::string _charset;
  std::vector<std::pair<std::string, std::string>> _headers;
};

}  // namespace webcc
