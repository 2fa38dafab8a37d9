#pragma once
// The HTTP endpoint reserved for the face-recognition algorithm. It is not served yet: GET
// and POST are refused with 400 "Not Implemented yet"; other methods get no response.

#include <memory>
#include <string>

#include "platform/webcc/view.h"

class AlgFRView : public webcc::View {
 public:
  ~AlgFRView() override = default;

  webcc::ResponsePtr Handle(webcc::RequestPtr request) override;
  // True for "POST" only (exact, case-sensitive).
  bool Stream(const std::string& method) override;

  webcc::ResponsePtr Get(webcc::RequestPtr request);
  webcc::ResponsePtr Post(webcc::RequestPtr request);
};

// The model level of the face features pushed to the private protocol's clients.
int getFRAlgModelLevel();
