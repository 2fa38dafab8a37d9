/*
 * Checks the private protocol bottom up, without a socket: the frame header's serializer and
 * parser, the assembler that cuts a byte stream into frames, the table that maps a command number
 * to its handler, and the push switch behind command 0x10. Expected frames come from makeFrame,
 * which builds them independently of the code under test, and log text is checked through
 * LogCapture. The assembler and table cases build their own objects, while the AIPrivateStatus
 * cases share process-wide singletons. Those cases therefore depend on what ran before them in the
 * same process: the first needs the status object not to exist yet, and some later ones expect the
 * switch to be off.
 */
#include "Server/AIPrivateProto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Server/AIPrivateHandler.h"
#include "Server/AIPrivateStatus.h"
#include "ServerTestSupport.h"

using srvtest::Bytes;
using srvtest::concat;
using trktest::LogCapture;
using srvtest::makeFrame;

namespace {

// Copies the bytes into a new buffer. Empty input gives an object of size 0, not a null pointer;
// the switch command answers these two differently, so the tests need both.
std::shared_ptr<Buffer> buf(const Bytes& b) {
  auto out = std::make_shared<BufferRaw>();
  out->setCapacity(static_cast<uint32_t>(b.size()));
  // An empty vector may return a null data pointer, which must not reach memcpy.
  if (!b.empty()) std::memcpy(out->data(), b.data(), b.size());
  out->setSize(static_cast<uint32_t>(b.size()));
  return out;
}

// A null buffer and an empty one both come back as an empty vector, so a test that must tell them
// apart checks the pointer first.
Bytes bytes(const std::shared_ptr<Buffer>& b) {
  if (!b) return {};
  return Bytes(reinterpret_cast<const uint8_t*>(b->data()), reinterpret_cast<const uint8_t*>(b->data()) + b->size());
}

// Feeds `chunks` in turn and collects the frames delivered.
std::vector<Bytes> assemble(AiPrivateFrameAssembler& a, const std::vector<Bytes>& chunks) {
  std::vector<Bytes> frames;
  for (const auto& c : chunks) {
    // The assembler keeps an unfinished frame between feeds, and also between calls of this helper
    // on the same object. The callback copies each frame at once, so the result does not depend on
    // how long the delivered buffer stays valid.
    a.feed(reinterpret_cast<const char*>(c.data()), c.size(),
           [&](const std::shared_ptr<Buffer>& f) { frames.push_back(bytes(f)); });
  }
  return frames;
}

}  // namespace

TEST(AiPrivateProtoHeader, SerializesGoldenFrames) {
  AiPrivateProtoHeader h;
  EXPECT_EQ(h.head, 0xAA);
  EXPECT_EQ(h.version, 1);
  h.type = 2;
  h.sequence = 7;
  h.command = 0x10;
  // A deliberately wrong value: serializing has to overwrite it, with 0 when there is no payload.
  h.datalen = 99;
  Bytes frame = bytes(h.serializeToString(nullptr));
  EXPECT_EQ(frame, makeFrame(2, 7, 0x10, {}));
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(int(h.datalen), 0);

  // One payload byte gives L = 1 + 2 for the CRC16 = 3, and 8 + 3 = 11 bytes in all. The length
  // goes out low byte first, as 03 00.
  frame = bytes(h.serializeToString(buf({0x00})));
  ASSERT_EQ(frame.size(), 11u);
  EXPECT_EQ(int(h.datalen), 3);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), (Bytes{0xAA, 0x01, 0x02, 0x03, 0x00, 0x07, 0x10}));
  EXPECT_EQ(frame[7], getcrc8(frame.data(), 7));
  EXPECT_EQ(frame[8], 0x00);
  // The CRC16 covers the payload alone, not the header, and is also sent low byte first.
  const uint16_t crc = getcrc16(frame.data() + 8, 1);
  EXPECT_EQ(frame[9], crc & 0xFF);
  EXPECT_EQ(frame[10], crc >> 8);
}

TEST(AiPrivateProtoHeader, RefusesPayloadsTheLengthFieldCannotHold) {
  AiPrivateProtoHeader h;
  trktest::LogCapture log;
  // The largest payload: L = 65535 exactly.
  Bytes big(AiPrivateProtoHeader::kMaxPayload, 0x5A);
  auto frame = h.serializeToString(buf(big));
  ASSERT_NE(frame, nullptr);
  // 8 header bytes plus L = 65535, which already includes the two CRC16 bytes.
  EXPECT_EQ(frame->size(), 65543u);
  EXPECT_EQ(int(h.datalen), 65535);
  // One byte more used to wrap the length to 0 and still copy the payload.
  h.datalen = 42;
  big.push_back(0);
  EXPECT_EQ(h.serializeToString(buf(big)), nullptr);
  // A refused payload leaves the header as it was, so 42 survives.
  EXPECT_EQ(int(h.datalen), 42);
  EXPECT_TRUE(log.contains("does not fit the frame's length field"));
}

TEST(AiPrivateProtoHeaderDeathTest, EmptyPayloadObjectIsFatal) {
  AiPrivateProtoHeader h;
  // The statement runs in a child process, which must die with this message. The text is a regular
  // expression, hence the escaped parentheses. Passing a null pointer is the way to ask for a
  // frame without payload; an empty buffer object is not.
  EXPECT_DEATH(h.serializeToString(std::make_shared<BufferRaw>()), "Check failed: pBuf->size\\(\\) > 0 ");
}

TEST(AiPrivateProtoHeader, ParserTable) {
  const Bytes req = makeFrame(0, 7, 0x10, {0x01});
  Bytes badCrc = req;
  badCrc[7] ^= 0xFF;
  Bytes len1 = makeFrame(0, 1, 0x10, {});
  len1[3] = 1;
  // The CRC8 is recomputed after the length is changed, so the length is the only fault in this
  // frame; with the old CRC8 the row could fail for the wrong reason.
  len1[7] = getcrc8(len1.data(), 7);
  Bytes len2 = len1;
  len2[3] = 2;
  len2[7] = getcrc8(len2.data(), 7);
  Bytes short10 = makeFrame(0, 1, 0x10, {1, 2, 3});  // L = 5: 13 bytes
  short10.resize(10);
  Bytes wrongHead = req;
  wrongHead[0] = 0xAB;

  struct Row {
    const char* name;
    Bytes in;
    bool ok;
    Bytes payload;
    const char* logText;
  };
  // The log prints both CRC values in decimal. The string must outlive the rows, because the last
  // one keeps only its c_str().
  const std::string crcText = "CRC8 Checked Failed, recieved " + std::to_string(badCrc[7]) + ", but calc is " +
                              std::to_string(req[7]);
  const std::vector<Row> rows = {
      {"request", req, true, {0x01}, nullptr},
      {"no payload", makeFrame(0, 5, 0x10, {}), true, {}, nullptr},
      {"two frames: first only", concat({req, makeFrame(0, 8, 0x10, {0x00})}), true, {0x01}, nullptr},
      {"seven bytes", Bytes(req.begin(), req.begin() + 7), false, {}, nullptr},
      {"wrong head", wrongHead, false, {}, nullptr},
      {"datalen 1", len1, false, {}, "datalen must include crc16, so it should be zero or greater than 2."},
      {"datalen 2", len2, false, {}, "datalen must include crc16, so it should be zero or greater than 2."},
      {"unfinished", short10, false, {}, "packet not recieved finished: require 13 bytes, but recieved 10 bytes."},
      {"bad crc8", badCrc, false, {}, crcText.c_str()},
  };
  // A new log and header for each row keep text or fields left by one input from satisfying the
  // checks of the next.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    trktest::LogCapture log;
    AiPrivateProtoHeader h;
    h.head = 0x55;  // parsing leaves it alone
    auto payload = h.parseFromString(buf(r.in));
    if (!r.ok) {
      EXPECT_EQ(payload, nullptr);
      if (r.logText) {
        EXPECT_TRUE(log.contains(r.logText)) << log.all();
      }
      continue;
    }
    // Success is judged by the pointer: a frame without payload yields an empty buffer, and only a
    // refused one yields null.
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(bytes(payload), r.payload);
    EXPECT_EQ(h.head, 0x55);
    EXPECT_EQ(h.command, 0x10);
    EXPECT_EQ(h.type, 0);
    EXPECT_EQ(h.sequence, r.in[5]);
    // The length field counts the CRC16 too: payload {0x01} gives 3, no payload gives 0 and not 2.
    EXPECT_EQ(size_t(h.datalen), r.payload.empty() ? 0u : r.payload.size() + 2);
  }
  AiPrivateProtoHeader h;
  EXPECT_EQ(h.parseFromString(nullptr), nullptr);
  // The CRC16 is not verified.
  Bytes badCrc16 = req;
  // In this 11-byte frame, byte 8 is the payload and byte 9 the low half of its CRC16.
  badCrc16[9] ^= 0xFF;
  EXPECT_NE(h.parseFromString(buf(badCrc16)), nullptr);
}

TEST(AiPrivateFrameAssembler, ReassemblyTable) {
  const Bytes a = makeFrame(0, 1, 0x10, {0x01});
  const Bytes b = makeFrame(0, 2, 0x10, {});
  const Bytes c = makeFrame(0, 3, 0x33, Bytes(100, 0xAA));  // payload full of start bytes
  Bytes badCrc = a;
  badCrc[7] ^= 0x01;
  // 5010 bytes in all, more than a default assembler accepts. The payload is made of start bytes,
  // so a search for the next frame inside it would find false starts; the frame has to be skipped
  // by its announced length.
  Bytes oversized = makeFrame(0, 4, 0x10, Bytes(5000, 0xAA));

  struct Row {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<Bytes> frames;
  };
  const std::vector<Row> rows = {
      {"one frame", {a}, {a}},
      {"split after 5 bytes", {Bytes(a.begin(), a.begin() + 5), Bytes(a.begin() + 5, a.end())}, {a}},
      {"coalesced", {concat({a, b, c})}, {a, b, c}},
      {"coalesced with a split tail", {concat({a, Bytes(c.begin(), c.begin() + 50)}), Bytes(c.begin() + 50, c.end())},
       {a, c}},
      {"garbage then frame", {concat({Bytes{0x00, 0x13, 0xFF}, a})}, {a}},
      {"start byte garbage then frame", {concat({Bytes{0xAA, 0xAA, 0x01}, b})}, {b}},
      {"bad crc8 then frame", {concat({badCrc, b})}, {b}},
      {"oversized skipped whole", {concat({oversized, b})}, {b}},
      {"oversized over several receives",
       {Bytes(oversized.begin(), oversized.begin() + 3000), Bytes(oversized.begin() + 3000, oversized.end()), a},
       {a}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AiPrivateFrameAssembler asmb;
    EXPECT_EQ(assemble(asmb, r.chunks), r.frames);
    // Whatever the row contained, no byte may stay behind to spoil the next frame.
    EXPECT_EQ(asmb.pending(), 0u);
  }

  // Every split point of a run of three frames, and byte by byte.
  const Bytes all = concat({a, b, c});
  // The frames take 11 + 8 + 110 = 129 bytes, so there are 130 cuts; the first and the last also
  // feed an empty chunk.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    AiPrivateFrameAssembler asmb;
    EXPECT_EQ(assemble(asmb, {Bytes(all.begin(), all.begin() + cut), Bytes(all.begin() + cut, all.end())}),
              (std::vector<Bytes>{a, b, c}))
        << "cut at " << cut;
  }
  AiPrivateFrameAssembler byByte;
  std::vector<Bytes> single;
  for (uint8_t x : all) single.push_back({x});
  EXPECT_EQ(assemble(byByte, single), (std::vector<Bytes>{a, b, c}));
}

TEST(AiPrivateFrameAssembler, HoldsNoMoreThanItsLimit) {
  AiPrivateFrameAssembler asmb(64);
  // 54 payload bytes + 10 of header and CRC16 = 64, exactly the limit; 55 make 65, one too many.
  const Bytes fits = makeFrame(0, 1, 0x10, Bytes(54, 1));  // 64 bytes
  const Bytes tooBig = makeFrame(0, 2, 0x10, Bytes(55, 1));
  std::vector<Bytes> frames = assemble(asmb, {Bytes(fits.begin(), fits.end() - 1)});
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(asmb.pending(), 63u);
  // The missing byte completes the first frame, the 65-byte frame is skipped and counted, and the
  // one after it is still delivered.
  frames = assemble(asmb, {Bytes(fits.end() - 1, fits.end()), tooBig, fits});
  EXPECT_EQ(frames, (std::vector<Bytes>{fits, fits}));
  EXPECT_EQ(asmb.stats().oversized, 1u);
  // A long run of garbage is dropped as it comes.
  assemble(asmb, {Bytes(100000, 0x42)});
  EXPECT_EQ(asmb.pending(), 0u);
  // Exactly the garbage: the bytes of the oversized frame skipped earlier are not part of this
  // count.
  EXPECT_EQ(asmb.stats().skippedBytes, 100000u);
}

// 4 KiB of start bytes, however they are cut into receives, log one line: the run's
// length and its first bad header, when the next good frame arrives or the connection goes.
TEST(AiPrivateFrameAssembler, FloodOfStartBytesLogsOneLinePerRun) {
  const Bytes flood(4096, 0xAA);
  const Bytes good = makeFrame(0, 2, 0x10, {});
  // A header made only of start bytes carries 0xAA as its CRC8, printed as 170, while the right
  // value is computed over the seven bytes before it.
  const std::string expected =
      "skipped 4096 bytes that start no valid frame (first bad header: CRC8 Checked Failed, recieved 170, but "
      "calc is " +
      std::to_string(getcrc8(flood.data(), 7)) + ")";
  for (size_t chunk : {size_t(4096), size_t(1000), size_t(1)}) {
    for (bool thenFrame : {true, false}) {
      SCOPED_TRACE(std::to_string(chunk) + (thenFrame ? " then a frame" : " then the end"));
      std::vector<Bytes> chunks;
      for (size_t at = 0; at < flood.size(); at += chunk)
        chunks.emplace_back(flood.begin() + at, flood.begin() + std::min(flood.size(), at + chunk));
      trktest::LogCapture log;
      {
        // The inner scope destroys the assembler before the log is read. When no good frame
        // follows, that destruction is what writes the line for the run.
        AiPrivateFrameAssembler asmb;
        EXPECT_TRUE(assemble(asmb, chunks).empty());
        if (thenFrame) {
          EXPECT_EQ(assemble(asmb, {good}), std::vector<Bytes>{good});
          EXPECT_EQ(asmb.stats().skippedBytes, 4096u);
        }
      }
      EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
    }
  }
}

TEST(AiPrivateFrameAssembler, EndlessRunIsLoggedOncePerMiB) {
  // Declared before the assembler so that it outlives it, since an assembler with an open run logs
  // once more when destroyed.
  trktest::LogCapture log;
  AiPrivateFrameAssembler asmb;
  const Bytes block(64 * 1024, 0xAA);
  for (int i = 0; i < 40; ++i) assemble(asmb, {block});  // 2.5 MiB
  // 40 blocks of 65536 bytes are 2621440, which passes a multiple of 1048576 twice. The remaining
  // half MiB is not logged yet, because the assembler is still alive here.
  EXPECT_EQ(log.lines().size(), 2u) << log.all();
  EXPECT_EQ(log.count("skipped 1048576 bytes that start no valid frame so far"), 1u);
}

TEST(AiPrivateHandler, RegistersReplacesAndFallsBack) {
  AiPrivateHandler table(nullptr);
  // Given no poller, the table provides one itself.
  EXPECT_NE(table.poller(), nullptr);
  trktest::LogCapture log;
  // The first handler adds 1 and the second 10, so the sum shows which one ran: 1 after the
  // refused replacement, 11 after the forced one.
  int calls = 0;
  auto first = [&](AiPrivateProtoHeader const&, std::shared_ptr<Buffer> const&) -> std::shared_ptr<Buffer> {
    ++calls;
    return nullptr;
  };
  auto second = [&](AiPrivateProtoHeader const&, std::shared_ptr<Buffer> const&) -> std::shared_ptr<Buffer> {
    calls += 10;
    return nullptr;
  };
  // An empty handler is refused and does not occupy the command: the next call registers without
  // overwriting.
  EXPECT_FALSE(table.setCB(0x30, AiPrivateHandler::Handler(), false));
  EXPECT_TRUE(table.setCB(0x30, first, false));
  EXPECT_TRUE(log.contains("Create Private Command Handler: CommandID = 0x30"));
  EXPECT_FALSE(table.setCB(0x30, second, false));
  EXPECT_TRUE(log.contains("This Command Handler has been created already: CommandID = 0x30"));
  table.get(0x30)(AiPrivateProtoHeader(), nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(table.setCB(0x30, second, true));
  EXPECT_TRUE(log.contains("This Command Handler has been over-written: CommandID = 0x30"));
  table.get(0x30)(AiPrivateProtoHeader(), nullptr);
  EXPECT_EQ(calls, 11);

  // An unknown command still yields something callable, so a caller need not test for it; the call
  // returns null, meaning no reply.
  auto fallback = table.get(0x7f);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback(AiPrivateProtoHeader(), nullptr), nullptr);
  EXPECT_TRUE(log.contains("CommandID = 0x7f is not found."));
}

TEST(AIPrivateStatus, SwitchCommandUnansweredUntilTheStatusObjectExists) {
  trktest::LogCapture log;
  AiPrivateProtoHeader h;
  h.command = 0x10;
  EXPECT_EQ(AiPrivateHandler::Instance()->get(0x10)(h, buf({0x01})), nullptr);
  EXPECT_TRUE(log.contains("CommandID = 0x10 is not found."));
  // Creating the status object is what registers the handler of 0x10. If anything earlier in the
  // process had created it, the checks above would fail.
  AIPrivateStatus::Instance();
  EXPECT_NE(AiPrivateHandler::Instance()->get(0x10)(h, buf({0x01})), nullptr);
  EXPECT_TRUE(AIPrivateStatus::Instance()->pushEnabled());
}

TEST(AIPrivateStatus, SwitchCommandTable) {
  AIPrivateStatus* status = AIPrivateStatus::Instance();
  // Fetched after the status object exists; before that, get would return the fallback.
  auto handler = AiPrivateHandler::Instance()->get(0x10);
  // A reply has type 2, repeats the request's sequence, command and version, and carries one
  // status byte: 0 when the switch was set, 1 without a payload object, 2 when the payload is not
  // exactly one byte long.
  auto reply = [](uint8_t seq, uint8_t statusByte, uint8_t version = 1) {
    return makeFrame(2, seq, 0x10, {statusByte}, version);
  };
  struct Row {
    const char* name;
    uint8_t type;
    uint8_t version;
    std::shared_ptr<Buffer> payload;
    bool before;
    bool after;
    Bytes expected;  // empty: no reply
  };
  const std::vector<Row> rows = {
      {"request on", 0, 1, buf({0x01}), false, true, reply(7, 0)},
      {"request with any non-zero value", 0, 1, buf({0x80}), false, true, reply(7, 0)},
      {"request off", 0, 1, buf({0x00}), true, false, reply(7, 0)},
      {"empty payload: unchanged", 0, 1, buf({}), true, true, reply(7, 2)},
      {"two bytes: unchanged", 0, 1, buf({0x00, 0x00}), true, true, reply(7, 2)},
      {"no payload object", 0, 1, nullptr, true, true, reply(7, 1)},
      {"version echoed", 0, 3, buf({0x01}), false, true, reply(7, 0, 3)},
      {"push type sets, no reply", 1, 1, buf({0x01}), false, true, {}},
      {"unknown type sets, no reply", 9, 1, buf({0x00}), true, false, {}},
      {"response type changes nothing", 2, 1, buf({0x01}), false, false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    AiPrivateProtoHeader toggle;
    toggle.type = 0;
    auto on = std::make_shared<BufferRaw>();
    on->setCapacity(1);
    on->data()[0] = r.before ? 1 : 0;
    on->setSize(1);
    // Puts the switch into the row's starting state by a direct call, so that no row depends on
    // the one before it.
    status->onPushSwitch(toggle, on);
    ASSERT_EQ(status->pushEnabled(), r.before);

    AiPrivateProtoHeader h;
    h.version = r.version;
    h.type = r.type;
    h.sequence = 7;
    h.command = 0x10;
    // Filled in as the parser would leave it: 3 for one byte, 0 for an empty or absent payload.
    h.datalen = r.payload && r.payload->size() ? r.payload->size() + 2 : 0;
    // A null reply turns into an empty vector, which is how the rows without a reply are matched.
    EXPECT_EQ(bytes(handler(h, r.payload)), r.expected);
    EXPECT_EQ(status->pushEnabled(), r.after);
  }
}

// Any client may switch the push as often as it likes: a change is an information line, never
// a warning, and a request that leaves the switch as it was writes none.
TEST(AIPrivateStatus, AChangeOfTheSwitchIsAnInformationLine) {
  AIPrivateStatus* status = AIPrivateStatus::Instance();
  AiPrivateProtoHeader h;
  h.type = 0;
  h.command = 0x10;
  // Starts from off, before the log is captured, so that a line from this call is not counted.
  status->onPushSwitch(h, buf({0}));
  trktest::LogCapture log;
  // Only changes count: 1 on, 1 nothing, 0 off, 0 and 0 nothing, 7 on, 1 nothing, 0 off. That
  // makes two lines each way and leaves the switch off.
  for (const uint8_t value : {1, 1, 0, 0, 0, 7, 1, 0}) status->onPushSwitch(h, buf({value}));
  EXPECT_EQ(log.count("face feature push switched on", google::GLOG_INFO), 2u) << log.all();
  EXPECT_EQ(log.count("face feature push switched off", google::GLOG_INFO), 2u) << log.all();
  EXPECT_EQ(log.count("", google::GLOG_WARNING), 0u) << log.all();
}

TEST(AIPrivateStatus, ParsedEmptyRequestIsAnsweredWithStatusTwo) {
  AIPrivateStatus::Instance();
  const Bytes in = {0xAA, 0x01, 0x00, 0x00, 0x00, 0x05, 0x10, 0x00};
  Bytes frame = in;
  frame[7] = getcrc8(frame.data(), 7);
  AiPrivateProtoHeader h;
  auto payload = h.parseFromString(buf(frame));
  // The parser hands on an empty buffer rather than null, which is why the answer below is status
  // 2 and not 1.
  ASSERT_NE(payload, nullptr);
  const Bytes out = bytes(AiPrivateHandler::Instance()->get(h.command)(h, payload));
  ASSERT_EQ(out.size(), 11u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), (Bytes{0xAA, 0x01, 0x02, 0x03, 0x00, 0x05, 0x10}));
  EXPECT_EQ(out[8], 0x02);
  // The refused request changes nothing, so this holds only if the switch was off before the test.
  EXPECT_FALSE(AIPrivateStatus::Instance()->pushEnabled());
}

TEST(AIPrivateStatus, PushWhileOffSendsNothingAndKeepsTheSequence) {
  AIPrivateStatus* status = AIPrivateStatus::Instance();
  auto feature = std::make_shared<BlobGeneral<float>>(std::vector<int>{1, 128}, false, 0, "face");
  status->pushFaceFeat(feature);  // off: must not even create the server (no configuration here)
  // A push dropped because the switch is off uses up no sequence number. The value is 0 only while
  // nothing has been pushed earlier in this process.
  EXPECT_EQ(status->lastSequence(), 0);
}
