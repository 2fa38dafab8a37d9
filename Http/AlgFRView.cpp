/*
 * Answers GET and POST with the same 400 reply: Handle picks the function for the request's
 * method, which logs a warning and returns what the shared builder makes, while a null request or
 * another method gives a null response.
 */
#include "Http/AlgFRView.h"

#include <glog/logging.h>

#include "platform/webcc/response_builder.h"

namespace {
webcc::ResponsePtr notImplemented() {
  return webcc::ResponseBuilder{}.Code(webcc::status_codes::kBadRequest).Body("Not Implemented yet").Utf8()();
}
}  // namespace

webcc::ResponsePtr AlgFRView::Handle(webcc::RequestPtr request) {
  if (!request) return nullptr;
  if (request->method() == "GET") return Get(request);
  if (request->method() == "POST") return Post(request);
  return nullptr;
}

bool AlgFRView::Stream(const std::string& method) { return method == "POST"; }

webcc::ResponsePtr AlgFRView::Get(webcc::RequestPtr request) {
  LOG(WARNING) << "Get AlgFR";
  return notImplemented();
}

webcc::ResponsePtr AlgFRView::Post(webcc::RequestPtr request) {
  LOG(WARNING) << "FR Call (POST)";
  return notImplemented();
}

int getFRAlgModelLevel() { return 0; }
