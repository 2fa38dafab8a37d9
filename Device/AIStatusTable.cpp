// The hub's registration table: one line per command, in registration order. Each command
// is served through AIStatus::serveCommand (the shared frame, see AIStatus.h).

#include "Device/AIStatus.h"

const std::vector<HubCommand>& hubCommandTable() {
  static const std::vector<HubCommand> table{
      // set, id, name, payload length, kind, handler
      {3, 0x6C, "TRK_SVC_STATUS_FETCH", kAnyLength, HubCommand::kFetch, &AIStatus::onStatusFetch},
  };
  return table;
}
