// Header builder, reply convention and response check shared by every device handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Device/OrviProto.h"
#include "platform/link/HandlerCenter.h"
#include "platform/link/Transceiver.h"
#include "tests/support/SendCapture.h"

namespace {

using Capture = trktest::SendCapture;

// A handler written the way every command handler is: refuse responses, check the
// length (4 bytes), act, reply.
struct SampleHandler {
  int acted = 0;
  // A response returns before any action or reply, so an answer never triggers another answer. The
  // result starts as the bad-length code and turns to OK only once the size check passes, so a
  // payload of the wrong size still reaches the reply and is reported.
  void operator()(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p) {
    if (!orvi::mustBeRequest(h, "TRK_SVC_SAMPLE")) return;
    uint8_t result = orvi::RESULT_BAD_LENGTH;
    if (orvi::payloadSizeIs(p, 4)) {
      ++acted;
      result = orvi::RESULT_OK;
    }
    // Called for every request, even one that wants no answer: whether a packet goes out is
    // decided from the request's header, not here.
    orvi::reply(h, result, std::vector<uint8_t>{});
  }
};

// Source 5 differs from destination 3 so that a reply which failed to swap them would show. The
// sequence and link bytes are non-zero so that a reply which dropped them would show too.
OrviProtoHeader request(uint8_t type, std::vector<uint8_t>* unused = nullptr) {
  OrviProtoHeader h = orvi::makeHeader(type, 3, 3, 0xA2);
  h.source = 5;
  h.sequence = 0x1234;
  h.linkByte = 0x42;
  h.linkBytes[1] = 7;
  return h;
}

}  // namespace

TEST(OrviProtoTest, GimbalStatusQueryHeaderGoldenBytes) {
  OrviProtoHeader h = orvi::makeHeader(orvi::TYPE_REQUEST, orvi::DEV_GIMBAL, orvi::SET_GIMBAL, 0x01);
  uint8_t wire[16];
  encodeOrviHeader(h, wire);
  // The two arrays cover bytes 0 to 4 and 6 to 15 of the 16. Byte 5 lies between them and is
  // checked alone below.
  const uint8_t head[5] = {0xAA, 0x00, 0x0C, 0x00, 0x12};
  const uint8_t tail[10] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x02, 0x02, 0x01, 0x00};
  EXPECT_EQ(0, std::memcmp(wire, head, 5));
  EXPECT_EQ(0, std::memcmp(wire + 6, tail, 10));
  EXPECT_EQ(wire[5], 0) << "the builder leaves the link byte zero";
}

TEST(OrviProtoTest, PayloadIsSizedExactly) {
  auto p = orvi::makePayload(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(p->size(), 3u);
  // Capacity is compared as well as size, since a buffer with spare room would pass the size check
  // alone.
  EXPECT_EQ(p->getCapacity(), 3u);
  auto empty = orvi::makePayload(std::vector<uint8_t>{});
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(empty->getCapacity(), 0u);
}

struct ReplyCase {
  uint8_t type;
  std::vector<uint8_t> payload;
  // acted false with replied true is the length error; both false is a refused response.
  bool acted;
  bool replied;
  std::vector<uint8_t> replyPayload;
};

TEST(OrviProtoTest, ReplyConventionTable) {
  const std::vector<ReplyCase> cases = {
      {0x12, {1, 2, 3, 4}, true, true, {0}},     // answered with the result
      {0x10, {1, 2, 3, 4}, true, false, {}},     // acted on, not answered
      {0x13, {1, 2, 3, 4}, false, false, {}},    // a response: refused
      {0x11, {1, 2, 3, 4}, false, false, {}},    // a response: refused
      {0x16, {1, 2, 3, 4}, true, true, {0}},     // (type & 3) == 2: answered
      {0x12, {1, 2, 3}, false, true, {255}},     // wrong length: exactly [255]
      {0x12, {}, false, true, {255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " length " << c.payload.size());
    // A new capture and handler for each row keep one row's counts out of the next.
    Capture cap;
    SampleHandler handler;
    OrviProtoHeader req = request(c.type);
    handler(req, orvi::makePayload(c.payload));
    EXPECT_EQ(handler.acted, c.acted ? 1 : 0);
    auto sent = cap.sent();
    // Has to be an ASSERT: the code below indexes sent[0], which must exist.
    ASSERT_EQ(sent.size(), c.replied ? 1u : 0u);
    if (!c.replied) continue;
    const OrviProtoHeader& r = sent[0].header;
    // Setting bit 0 turns a request type into its response type: 0x12 becomes 0x13 and 0x16
    // becomes 0x17.
    EXPECT_EQ(r.packetType, c.type | 1);
    // The addresses swap, 5 -> 3 becoming 3 -> 5, while the sequence, command and link bytes come
    // back unchanged, so the requester can match the reply to its request.
    EXPECT_EQ(r.source, 3);
    EXPECT_EQ(r.destination, 5);
    EXPECT_EQ(r.sequence, 0x1234);
    EXPECT_EQ(r.commandSet, 3);
    EXPECT_EQ(r.commandId, 0xA2);
    EXPECT_EQ(r.linkByte, 0x42);
    EXPECT_EQ(r.linkBytes[1], 7);
    EXPECT_EQ(r.magic, kOrviMagic);
    EXPECT_EQ(sent[0].payload, c.replyPayload);
  }
}

TEST(OrviProtoTest, NullPayloadCountsAsEmpty) {
  // A packet without a payload may arrive as a null pointer, so handlers can check the length
  // without a null test of their own.
  EXPECT_TRUE(orvi::payloadSizeIs(nullptr, 0));
  EXPECT_FALSE(orvi::payloadSizeIs(nullptr, 1));
}

TEST(OrviProtoTest, ResponseRefusalLogLine) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvi::mustBeRequest(request(0x13), "TRK_SVC_STATUS_FETCH"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("TRK_SVC_STATUS_FETCH, must be request"));
}

TEST(OrviProtoTest, ReplyCarriesResultThenData) {
  Capture cap;
  // The result takes the first payload byte and the data follows it: 0 then {9, 8} gives {0, 9,
  // 8}.
  EXPECT_TRUE(orvi::reply(request(0x12), 0, std::vector<uint8_t>{9, 8}));
  ASSERT_EQ(cap.sent().size(), 1u);
  EXPECT_EQ(cap.sent()[0].payload, (std::vector<uint8_t>{0, 9, 8}));
}

TEST(OrviProtoTest, ResponseCheckAndDescriptionLine) {
  OrviProtoHeader h = orvi::makeHeader(0x13, 3, 2, 0x05);
  h.source = 2;
  h.sequence = 9;
  // Only the first byte decides: 0 is success and the 1 after it is extra data. A result of 3 or a
  // null payload fails.
  EXPECT_TRUE(orvi::checkResponse(h, orvi::makePayload(std::vector<uint8_t>{0, 1}), "setSpeed"));
  EXPECT_FALSE(orvi::checkResponse(h, orvi::makePayload(std::vector<uint8_t>{3}), "setSpeed"));
  EXPECT_FALSE(orvi::checkResponse(h, nullptr, "setSpeed"));
  OrviProtoHeader notReply = h;
  // The payload holds a success byte, so the request type alone makes this check fail.
  notReply.packetType = 0x12;
  EXPECT_FALSE(orvi::checkResponse(notReply, orvi::makePayload(std::vector<uint8_t>{0}), "setSpeed"));

  // Source 2 prints as GIMBAL and destination 3 as AI. A null payload gets its own text, apart
  // from a non-zero result code.
  EXPECT_EQ(orvi::describePacket(h, std::shared_ptr<Buffer>()),
            "GIMBAL -> AI, CMDSET_GIMBAL, RESPONSE, SEQ = 9, COMMAND = 0x05, Msg = Return Data Null");
  EXPECT_EQ(orvi::describePacket(h, orvi::makePayload(std::vector<uint8_t>{3})),
            "GIMBAL -> AI, CMDSET_GIMBAL, RESPONSE, SEQ = 9, COMMAND = 0x05, Msg = ErrorCode: 3");
}
