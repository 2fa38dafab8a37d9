// Byte comparison of two files.
//   mt_bytediff <first-file> <second-file>
// Exit status: 0 after a completed comparison (equal sizes or not), 2 on a usage error (a
// missing file argument, an argument like an option), 1 when a file cannot be read (also
// anything but a regular file, or one over filebuffer::kMaxReadBytes).

#include <glog/logging.h>

#include <cstdint>
#include <exception>
#include <string>

#include "platform/util/filebuffer.h"
#include "tools/common/ByteDiff.h"
#include "tools/common/FileTool.h"

int main(int argc, char** argv) {
  file_tool_logging(argv[0]);
  if (hasUnknownFlag(argc, argv, "<first-file> <second-file>")) return 2;
  if (argc < 3) {
    LOG(ERROR) << "files must be provided.";
    return 2;
  }
  const std::string firstPath = argv[1], secondPath = argv[2];
  std::string first, second;
  try {
    first = filebuffer::read(firstPath);
    second = filebuffer::read(secondPath);
  } catch (const std::exception& e) {
    LOG(ERROR) << e.what();
    return 1;
  }
  if (first.size() != second.size()) {
    LOG(WARNING) << "Size not matched, " << firstPath << " has " << first.size() << " bytes, while " << secondPath
                 << " has " << second.size() << " bytes.";
    return 0;
  }
  const uint64_t count = count_different_bytes(reinterpret_cast<const uint8_t*>(first.data()),
                                               reinterpret_cast<const uint8_t*>(second.data()), first.size());
  LOG(WARNING) << count << " bytes are different.";
  LOG(WARNING) << "Finished.";
  return 0;
}
