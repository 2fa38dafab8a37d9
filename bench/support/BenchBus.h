#pragma once
// A benchmark's device bus and settings store: a temporary folder (removed at exit) holding the
// bus socket, the settings files and the logs, which go to files as in the service.

#include <glog/logging.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>

#include "Proto/UsetPB.h"
#include "platform/link/Transceiver.h"

struct BenchBus {
  std::string root;   // empty when no folder could be made
  std::string bus;    // the socket the link listens on
  std::shared_ptr<UsetPB> store;
  bool listening = false;
};

// Makes the folder under /tmp/<name>.XXXXXX, starts logging under it as <name>, starts the link on
// its socket and opens a settings store there without its save timer.
inline BenchBus startBenchBus(const char* name) {
  BenchBus b;
  std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
  if (!::mkdtemp(&tmpl[0])) return b;
  b.root = tmpl;
  FLAGS_log_dir = b.root;
  FLAGS_logtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_ERROR;
  google::InitGoogleLogging(name);
  static std::string removed;
  removed = b.root;
  std::atexit([] {
    boost::system::error_code ec;
    boost::filesystem::remove_all(removed, ec);
  });
  b.bus = b.root + "/bus.sock";
  Transceiver::Instance()->setSocketPath(b.bus);
  if (!Transceiver::Instance()->start()) return b;
  b.listening = true;
  UsetPB::Options so;
  so.startTimer = false;
  b.store = std::make_shared<UsetPB>(
      UsetIO(b.root + "/ai", "config/usetting.json", b.root + "/app/config/usetting.json"), so);
  return b;
}
