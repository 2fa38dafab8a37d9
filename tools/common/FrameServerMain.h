#pragma once
// The mains of the frame servers: one server on port 36729, or the pair tool's two servers
// on 36730 and 36729. Logging goes to stderr.
//
//   an option        "unknown option <arg>; usage: ..." and exit status 2 (hasUnknownFlag)
//   no argument      "cfg_root_dir must be provided." and exit status 2
//   then             "orvi_vismat_lib_init from cfg file: <dir>", orvi_vismat_lib_init(dir),
//                    the tool's own set-up (afterInit), the server(s), pause for ever
//   failed listen    the server template's message and exit status 1
//   SIGINT, SIGTERM  the counts of the peers' lines still being left out (LogRate.h), then
//                    the end by the signal (StopSignals.h; one ignored at start stays ignored)

#include <glog/logging.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TcpServer.h"
#include "tools/common/FrameSession.h"

constexpr uint16_t kFramePort = 36729;
constexpr uint16_t kFramePortSecond = 36730;

// Starting one server: the session class bound to a TcpServer.
using FrameServerStart = std::function<void(const std::shared_ptr<TcpServer>&)>;

// Asks the session's handler for its largest reply once, before the server takes
// connections: the model it is sized from is set up by then, and the handler keeps the
// answer for every connection.
template <typename Session>
void warm_reply_size() {
  (void)Session::sendQueueBytes();
}

// With the frame servers' connection options (frame_server_options()).
template <typename Session>
FrameServerStart frame_server(uint16_t port, const std::string& host = "0.0.0.0") {
  return [port, host](const std::shared_ptr<TcpServer>& server) {
    warm_reply_size<Session>();
    server->setOptions(frame_server_options());
    server->start<Session>(port, host, 1024);
  };
}

// Logging, the argument check and the library's set-up; returns -1 to go on, else the exit
// status.
int frame_tool_init(int argc, char** argv);

// Starts the servers (main flag false, one clone on every poller) and waits for ever;
// returns 1 when one cannot listen.
int frame_tool_serve(const std::vector<FrameServerStart>& servers);

template <typename Session>
int single_main(int argc, char** argv, const std::function<void()>& afterInit = nullptr) {
  const int rc = frame_tool_init(argc, argv);
  if (rc >= 0) return rc;
  if (afterInit) afterInit();
  return frame_tool_serve({frame_server<Session>(kFramePort)});
}

template <typename SessionFirst, typename SessionSecond>
int pair_main(int argc, char** argv) {
  const int rc = frame_tool_init(argc, argv);
  if (rc >= 0) return rc;
  return frame_tool_serve({frame_server<SessionFirst>(kFramePortSecond), frame_server<SessionSecond>(kFramePort)});
}
