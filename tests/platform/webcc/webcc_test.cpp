/*
 * Checks HTTP messages both through their accessors and as the text that Dump produces. A
 * ResponseBuilder collects settings through chained calls, and its call operator turns them into a
 * response. A Request takes its path and query values from the URL and gets headers and body
 * afterwards. A View receives such a request and returns a built response.
 */
#include <gtest/gtest.h>

#include "platform/webcc/globals.h"
#include "platform/webcc/request.h"
#include "platform/webcc/response_builder.h"
#include "platform/webcc/view.h"

using namespace webcc;

TEST(WebccResponseBuilder, BuildsStatusBodyAndHeaders) {
  struct Row {
    const char* name;
    ResponsePtr response;
    int status;
    std::string body;
    std::string contentType;  // "" : no such header
    std::string charset;
    std::string dump;
  };
  // Content-Length appears just in the rows with a body and counts its bytes, 19 for the first. A
  // charset without a media type is kept on the response but yields no Content-Type header.
  const std::vector<Row> rows = {
      {"string body, charset only: no Content-Type", ResponseBuilder{}.Code(400).Body("Not Implemented yet").Utf8()(),
       400, "Not Implemented yet", "", "utf-8",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 19\r\n\r\nNot Implemented yet"},
      {"media type with charset", ResponseBuilder{}.Code(status_codes::kOK).Body("{}").MediaType("application/json").Utf8()(),
       200, "{}", "application/json; charset=utf-8", "utf-8",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json; charset=utf-8\r\n\r\n{}"},
      {"media type alone", ResponseBuilder{}.Code(404).Body("x").MediaType("text/plain")(), 404, "x", "text/plain", "",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nContent-Type: text/plain\r\n\r\nx"},
      {"no body, extra header", ResponseBuilder{}.Code(204).Header("X-Trace", "7")(), 204, "", "", "",
       "HTTP/1.1 204 No Content\r\nX-Trace: 7\r\n\r\n"},
      {"default is 200", ResponseBuilder{}(), 200, "", "", "", "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(r.response, nullptr);
    EXPECT_EQ(r.response->status(), r.status);
    EXPECT_EQ(r.response->data(), r.body);
    // GetHeader returns an empty string for a missing header, so the flag is needed to tell that
    // from an empty value.
    bool found = false;
    EXPECT_EQ(r.response->GetHeader("content-type", &found), r.contentType);
    EXPECT_EQ(found, !r.contentType.empty());
    EXPECT_EQ(r.response->charset(), r.charset);
    EXPECT_EQ(r.response->Dump(), r.dump);
  }
  // Each call builds a new response.
  ResponseBuilder b;
  b.Code(400).Body("a");
  // The builder keeps its settings after a call, so both responses come from the same code and
  // body but are separate objects.
  EXPECT_NE(b(), b());
  EXPECT_NE(std::dynamic_pointer_cast<StringBody>(b()->body()), nullptr);
}

TEST(WebccMessage, HeadersAreCaseInsensitiveAndReplaced) {
  Request r("POST", "/fr/v1?user=7&flag&x=");
  r.SetHeader("Accept", "a");
  // The second call replaces the value but keeps the first spelling of the name, as the dump below
  // shows with "Accept: b".
  r.SetHeader("ACCEPT", "b");
  EXPECT_EQ(r.headers().size(), 1u);
  EXPECT_EQ(r.GetHeader("accept"), "b");
  EXPECT_FALSE(r.HasHeader("Host"));
  EXPECT_EQ(r.path(), "/fr/v1");
  EXPECT_EQ(r.query("user"), "7");
  // A key without a value and a missing key both give an empty string, so query() cannot tell them
  // apart.
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_EQ(r.query("missing"), "");
  r.SetBody(std::make_shared<StringBody>("hello"));
  EXPECT_EQ(r.Dump(), "POST /fr/v1?user=7&flag&x= HTTP/1.1\r\nAccept: b\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(status_reason(400), "Bad Request");
  // A code without a known reason gives an empty string.
  EXPECT_EQ(status_reason(599), "");
}

TEST(WebccView, DefaultStreamIsFalse) {
  // Overrides Handle alone, so Stream comes from the base class.
  struct Echo : View {
    ResponsePtr Handle(RequestPtr request) override { return ResponseBuilder{}.Body(request->method())(); }
  };
  Echo v;
  EXPECT_FALSE(v.Stream("POST"));
  EXPECT_EQ(v.Handle(std::make_shared<Request>("GET", "/"))->data(), "GET");
}
