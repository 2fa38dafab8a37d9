#pragma once
// Constants of the HTTP library: status codes, method names, header names and charsets.

#include <string>

namespace webcc {

namespace status_codes {
constexpr int kOK = 200;
constexpr int kCreated = 201;
constexpr int kAccepted = 202;
constexpr int kNoContent = 204;
constexpr int kNotModified = 304;
constexpr int kBadRequest = 400;
constexpr int kUnauthorized = 401;
constexpr int kForbidden = 403;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;
constexpr int kInternalServerError = 500;
constexpr int kNotImplemented = 501;
constexpr int kServiceUnavailable = 503;
}  // namespace status_codes

// The reason phrase of a status code ("Bad Request"); "" for a code it does not know.
std::string status_reason(int status);

namespace methods {
constexpr const char* kGet = "GET";
constexpr const char* kHead = "HEAD";
constexpr const char* kPost = "POST";
constexpr const char* kPut = "PUT";
constexpr const char* kDelete = "DELETE";
constexpr const char* kPatch = "PATCH";
}  // namespace methods

namespace headers {
constexpr const char* kContentType = "Content-Type";
constexpr const char* kContentLength = "Content-Length";
}  // namespace headers

namespace charsets {
constexpr const char* kUtf8 = "utf-8";
}  // namespace charsets

}  // namespace webcc
