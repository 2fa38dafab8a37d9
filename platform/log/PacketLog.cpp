// The lines one packet causes, under the rate rule: see PacketLog.h.
#include "platform/log/PacketLog.h"

namespace {
thread_local PacketLogScope* t_scope = nullptr;
}  // namespace

PacketLogScope::PacketLogScope(LogRateGroup* group, uint32_t key, KindName kindName)
    : _group(group), _key(key), _kindName(kindName), _outer(t_scope) {
  t_scope = this;
}

PacketLogScope::~PacketLogScope() { t_scope = _outer; }

PacketLogScope* PacketLogScope::current() { return t_scope; }

bool PacketLogScope::allowed() {
  PacketLogScope* scope = t_scope;
  return !scope || scope->decide();
}

// The first line asked about settles the answer for the whole scope, so a packet's lines are
// written or left out together and count as one against the bound. Without a group they are
// written.
bool PacketLogScope::decide() {
  if (_decision == Decision::kOpen) {
    bool write = true;
    if (_group) write = _group->get(_kindName(_key))->allow();
    _decision = write ? Decision::kWrite : Decision::kLeaveOut;
  }
  return _decision == Decision::kWrite;
}

// Makes the given scope, possibly from another thread, current here; it must outlive this object.
PacketLogAdopt::PacketLogAdopt(PacketLogScope* scope) : _previous(t_scope) { t_scope = scope; }

PacketLogAdopt::~PacketLogAdopt() { t_scope = _previous; }
