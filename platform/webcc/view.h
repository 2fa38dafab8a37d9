#pragma once
// A view answers the requests of the URL it is mounted on. Handle() returns the response,
// or null when the view has none for the request (a server then answers 501 itself).
// Stream() tells a server whether the request body of that method is handed over as it
// arrives instead of being read whole first.

#include <memory>
#include <string>

#include "platform/webcc/request.h"
#include "platform/webcc/response.h"

namespace webcc {

class View {
 public:
  virtual ~View() = default;
  virtual ResponsePtr Handle(RequestPtr request) = 0;
  virtual bool Stream(const std::string& method) { return false; }
};

using ViewPtr = std::shared_ptr<View>;

}  // namespace webcc
