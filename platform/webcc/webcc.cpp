/*
 * Keeps a message as an ordered header list plus a shared body, and turns it into HTTP/1.1 text.
 * SetBody and SetContentType write their headers through SetHeader, so a name occurs once in the
 * list whatever its case. Both Dump methods join a start line, DumpHeaders, a blank line and
 * data(). The builder makes the same calls on a new Response.
 */
#include <algorithm>
#include <cctype>

#include "platform/webcc/globals.h"
#include "platform/webcc/message.h"
#include "platform/webcc/request.h"
#include "platform/webcc/response.h"
#include "platform/webcc/response_builder.h"

namespace webcc {

namespace {
bool same_name(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal takes its length from a alone and would run
  // past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can have,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string status_reason(int status) {
  switch (status) {
    case status_codes::kOK: return "OK";
    case status_codes::kCreated: return "Created";
    case status_codes::kAccepted: return "Accepted";
    case status_codes::kNoContent: return "No Content";
    case status_codes::kNotModified: return "Not Modified";
    case status_codes::kBadRequest: return "Bad Request";
    case status_codes::kUnauthorized: return "Unauthorized";
    case status_codes::kForbidden: return "Forbidden";
    case status_codes::kNotFound: return "Not Found";
    case status_codes::kMethodNotAllowed: return "Method Not Allowed";
    case status_codes::kInternalServerError: return "Internal Server Error";
    case status_codes::kNotImplemented: return "Not Implemented";
    case status_codes::kServiceUnavailable: return "Service Unavailable";
    default: return "";
  }
}

void Message::SetHeader(const std::string& name, const std::string& value) {
  for (auto& h : _headers) {
    if (same_name(h.first, name)) {
      // Overwrites in place: the header keeps its position and the spelling it was first given.
      h.second = value;
      return;
    }
  }
  _headers.emplace_back(name, value);
}

std::string Message::GetHeader(const std::string& name, bool* found) const {
  for (const auto& h : _headers) {
    if (same_name(h.first, name)) {
      if (found) *found = true;
      return h.second;
    }
  }
  if (found) *found = false;
  return std::string();
}

bool Message::HasHeader(const std::string& name) const {
  // An empty value cannot stand for "absent", since a header may be present with an empty value;
  // the flag tells the two apart.
  bool found = false;
  GetHeader(name, &found);
  return found;
}

void Message::SetContentType(const std::string& mediaType, const std::string& charset) {
  // Stored before the early return, so charset() still answers when no header is written.
  _mediaType = mediaType;
  _charset = charset;
  if (mediaType.empty()) return;
  SetHeader(headers::kContentType, charset.empty() ? mediaType : mediaType + "; charset=" + charset);
}

void Message::SetBody(BodyPtr body) {
  _body = std::move(body);
  // Reads _body, as the parameter has been moved from. A null body gives "Content-Length: 0".
  SetHeader(headers::kContentLength, std::to_string(_body ? _body->GetSize() : 0));
}

std::string Message::DumpHeaders() const {
  std::string out;
  for (const auto& h : _headers) out += h.first + ": " + h.second + "\r\n";
  return out;
}

std::string Request::path() const { return _url.substr(0, _url.find('?')); }

std::string Request::query(const std::string& key) const {
  const size_t q = _url.find('?');
  if (q == std::string::npos) return std::string();
  size_t pos = q + 1;
  while (pos <= _url.size()) {
    size_t end = _url.find('&', pos);
    if (end == std::string::npos) end = _url.size();
    const std::string item = _url.substr(pos, end - pos);
    const size_t eq = item.find('=');
    // Without "=", eq is npos and the whole item is the key: in "/p?a=1&b", "b" is found with an
    // empty value. The first match wins.
    if (item.substr(0, eq) == key) return eq == std::string::npos ? std::string() : item.substr(eq + 1);
    pos = end + 1;
  }
  return std::string();
}

std::string Request::Dump() const { return _method + " " + _url + " HTTP/1.1\r\n" + DumpHeaders() + "\r\n" + data(); }

std::string Response::Dump() const {
  return "HTTP/1.1 " + std::to_string(_status) + " " + status_reason(_status) + "\r\n" + DumpHeaders() + "\r\n" +
         data();
}

ResponsePtr ResponseBuilder::operator()() const {
  auto response = std::make_shared<Response>(_status);
  // Given headers go in first, so the body's length and a non-empty media type replace a
  // Content-Length or Content-Type among them.
  for (const auto& h : _headers) response->SetHeader(h.first, h.second);
  if (_body) response->SetBody(_body);
  response->SetContentType(_mediaType, _charset);
  return response;
}

}  // namespace webcc
