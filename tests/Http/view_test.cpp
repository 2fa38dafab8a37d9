/*
 * Calls the view directly, without a server, and checks the responses and log lines it produces.
 * GET and POST get one fixed 400 answer whatever the URL, and other methods get a null response.
 * Method names are matched by case, so "get" counts as another method.
 */
#include "Http/AlgFRView.h"

#include <gtest/gtest.h>

#include "../Server/ServerTestSupport.h"

TEST(AlgFRView, RefusesGetAndPostAndIgnoresOtherMethods) {
  AlgFRView view;
  trktest::LogCapture log;
  struct Row {
    std::string method;
    std::string url;
    bool answered;
  };
  const std::vector<Row> rows = {
      {"GET", "/", true},          {"GET", "/fr/feature?id=3", true}, {"POST", "/anything", true},
      {"PUT", "/", false},         {"get", "/", false},               {"post", "/", false},
      {"DELETE", "/", false},      {"", "/", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    auto request = std::make_shared<webcc::Request>(r.method, r.url);
    request->SetHeader("Content-Type", "application/json");
    request->SetBody(std::make_shared<webcc::StringBody>("{\"x\":1}"));
    webcc::ResponsePtr response = view.Handle(request);
    if (!r.answered) {
      EXPECT_EQ(response, nullptr);
      continue;
    }
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status(), 400);
    EXPECT_EQ(response->data(), "Not Implemented yet");
    EXPECT_EQ(response->charset(), "utf-8");
    EXPECT_EQ(response->media_type(), "");
    EXPECT_FALSE(response->HasHeader("Content-Type"));
    // The body is 19 bytes long. The charset is set but the media type is empty, and no
    // Content-Type line goes out.
    EXPECT_EQ(response->Dump(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 19\r\n\r\nNot Implemented yet");
  }
  // Two GET rows and one POST row are answered, so the ignored rows add nothing to these counts.
  EXPECT_EQ(log.count("Get AlgFR"), 2u);
  EXPECT_EQ(log.count("FR Call (POST)"), 1u);
  // A null request gives a null response, as an ignored method does.
  EXPECT_EQ(view.Handle(nullptr), nullptr);
}

TEST(AlgFRView, StreamsOnlyPostAndReportsModelLevelZero) {
  AlgFRView view;
  EXPECT_TRUE(view.Stream("POST"));
  EXPECT_FALSE(view.Stream("GET"));
  EXPECT_FALSE(view.Stream("post"));
  EXPECT_FALSE(view.Stream(""));
  EXPECT_EQ(getFRAlgModelLevel(), 0);
  // Used through the library's base class.
  std::shared_ptr<webcc::View> base = std::make_shared<AlgFRView>();
  EXPECT_EQ(base->Handle(std::make_shared<webcc::Request>("GET", "/"))->status(), 400);
}
