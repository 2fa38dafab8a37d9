#pragma once
// Process set-up and file-system helpers of the runtime.

#include <sstream>
#include <string>
#include <vector>

namespace helper {

// Parses the command-line flags (gflags), removing them from argv. `version` becomes the
// text shown by --version.
void gflag_init(const std::string& version, int* argc, char*** argv);

// Starts logging for `program` (argv[0]). Messages at or above `stderrSeverity` (0 INFO,
// 1 WARNING, 2 ERROR, 3 FATAL) are copied to stderr; messages below `minSeverity` are
// dropped. With a log folder (created when missing) log files are written there: each file
// is capped at kMaxLogFileMB, files untouched for kLogCleanerDays are deleted by the
// logging library's cleaner, and of this program's files at most kKeepLogFiles per
// severity are kept (older ones are deleted at start and whenever kMaxLogFileMB more has
// been logged). With an empty folder no log files are written, only stderr.
void glog_init(const std::string& program, const std::string& logDir, int stderrSeverity,
               int minSeverity);

// Names the local time zone once: when TZ is unset, sets it to ":/etc/localtime", the zone
// the C library uses anyway. Without it the library looks at /etc/localtime again for every
// local-time conversion, that is for every log line. A zone changed later on the device is
// seen after a restart. Call at the start of main, before any thread exists.
void pin_time_zone();
constexpr unsigned kMaxLogFileMB = 8;
constexpr unsigned kLogCleanerDays = 1;
constexpr unsigned kKeepLogFiles = 4;

// Deletes the oldest of `program`'s log files in `logDir` so that at most `keep` remain for
// each severity; the newest file of each severity (the one being written) is never deleted.
// Returns the number of files deleted.
int prune_log_files(const std::string& logDir, const std::string& program, unsigned keep);

bool path_exists(const std::string& path);
bool path_is_directory(const std::string& path);
// Creates the folder and its missing parents; true when it exists as a folder afterwards.
bool path_create_directory(const std::string& path);
// Removes a file or a folder with its contents; true when nothing is left at the path.
bool path_remove(const std::string& path);

// Splits text at every occurrence of delimiter (a whole text, not a set of characters).
// With skipEmpty, empty pieces are left out. An empty delimiter gives the text as one piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter,
                               bool skipEmpty);

// The elements from begin to end written one after another with separator between
// neighbours (not after the last); an empty range gives the empty text.
template <typename It>
std::string print_seq(It begin, It end, const std::string& separator) {
  std::ostringstream out;
  for (It it = begin; it != end; ++it) {
    if (it != begin) out << separator;
    out << *it;
  }
  return out.str();
}

}  // namespace helper
