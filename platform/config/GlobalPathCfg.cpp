/*
 * Keeps a process-wide table from index to path text behind one mutex; get() hands out a copy,
 * which stays valid while another thread calls set().
 */
#include "platform/config/GlobalPathCfg.h"

#include <map>
#include <mutex>

namespace {
std::mutex& paths_mutex() {
  static std::mutex m;
  return m;
}
std::map<int, std::string>& paths() {
  static std::map<int, std::string> map;
  return map;
}
}  // namespace

void GlobalPathCfg::set(int index, const std::string& text) {
  std::lock_guard<std::mutex> lock(paths_mutex());
  paths()[index] = text;
}

std::string GlobalPathCfg::get(int index) {
  std::lock_guard<std::mutex> lock(paths_mutex());
  auto it = paths().find(index);
  return it == paths().end() ? std::string() : it->second;
}
