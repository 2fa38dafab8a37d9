// Shared parts of the command-line file tools and the frame servers' mains.
#include "tools/common/FileTool.h"

#include <glog/logging.h>

#include <cstring>

#include "platform/media/MmzMemory.h"

void file_tool_logging(const char* argv0) {
  FLAGS_logtostderr = true;
  FLAGS_colorlogtostderr = false;
  google::InitGoogleLogging(argv0);
}

bool hasUnknownFlag(int argc, char** argv, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // An empty argument and a lone "-" also pass as values.
    if (arg[0] != '-' || arg[1] == '\0' || (arg[1] >= '0' && arg[1] <= '9')) continue;
    const char* slash = std::strrchr(argv[0], '/');
    LOG(ERROR) << "unknown option " << arg << "; usage: " << (slash ? slash + 1 : argv[0]) << " " << usage;
    return true;
  }
  return false;
}

std::string sibling_output_path(const std::string& path, const std::string& suffix) {
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  // One test covers two cases: a dot in a folder name, as in "/data/set.2/img" (dot at 9, name
  // from 12), and a name that starts with its only dot. Both get the suffix appended.
  if (dot == std::string::npos || dot <= nameStart) return path + suffix;
  return path.substr(0, dot) + suffix;
}

// Reserves nothing: the answer holds only until something else takes media memory, so the buffers
// should be made soon after.
bool media_pool_fits(int width, int height, size_t bytes) {
  const MmzPoolStats pool = mmz_pool_stats();
  // The sizes are unsigned, so a plain subtraction would wrap to a huge free space if used
  // exceeded capacity.
  const size_t free = pool.capacity > pool.used ? pool.capacity - pool.used : 0;
  if (bytes <= free) return true;
  LOG(ERROR) << "the buffers of " << width << " x " << height << " (" << bytes << " bytes) do not fit the media pool ("
             << free << " bytes free)";
  return false;
}
