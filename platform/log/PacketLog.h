#pragma once
// The lines one packet from a peer causes, under the rate rule of LogRate.h. The code that
// hands a packet to its handler opens a PacketLogScope naming the packet's kind (the handler
// centre: its command set and id); every PACKET_LOG line written on that thread while the
// scope is open, the handler's own and those of whatever it calls, shares one decision: the
// first of them asks the kind's LogRate, and then either all of the packet's lines are
// written or none is. So at most kLogLinesPerSecond packets of one kind a second have their
// lines written; the packets left out are counted in one line when their run ends, as
// LogRate.h says ("device bus: the lines of packets of set 3 id 0x47: 120 not logged (more
// than 10 a second)"). Outside a scope a PACKET_LOG line is a plain LOG line.
//
//   PacketLogScope scope(group, key, kindName);  // kindName(key) is asked only for a line
//   handler(header, payload);                    // PACKET_LOG(INFO) << "[CMD] " << name;
//
// A thread that works for a waiting caller (the settings store's writer) adopts the caller's
// scope for the job (PacketLogScope::current(), PacketLogAdopt), so its lines count with the
// packet's.

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/log/LogRate.h"

class PacketLogScope {
 public:
  using KindName = std::string (*)(uint32_t key);
  // `group` may be null: the scope then lets every line through.
  PacketLogScope(LogRateGroup* group, uint32_t key, KindName kindName);
  ~PacketLogScope();
  PacketLogScope(const PacketLogScope&) = delete;
  PacketLogScope& operator=(const PacketLogScope&) = delete;

  // The scope open on this thread (null: none).
  static PacketLogScope* current();
  // True when a PACKET_LOG line may be written now on this thread.
  static bool allowed();

 private:
  friend class PacketLogAdopt;
  bool decide();

  LogRateGroup* const _group;
  const uint32_t _key;
  const KindName _kindName;
  PacketLogScope* const _outer;
  enum class Decision : uint8_t { kOpen, kWrite, kLeaveOut } _decision = Decision::kOpen;
};

// Makes `scope` (may be null) the one open on this thread until it goes; the owner of the
// scope must wait meanwhile (it is not guarded for two threads at once).
class PacketLogAdopt {
 public:
  explicit PacketLogAdopt(PacketLogScope* scope);
  ~PacketLogAdopt();
  PacketLogAdopt(const PacketLogAdopt&) = delete;
  PacketLogAdopt& operator=(const PacketLogAdopt&) = delete;

 private:
  PacketLogScope* const _previous;
};

#define PACKET_LOG(severity) LOG_IF(severity, PacketLogScope::allowed())
