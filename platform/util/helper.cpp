/*
 * Sets up flags, time zone and logging for a process and wraps std::filesystem so that failures
 * come back as return values. glog_init prunes the log folder once, then registers a sink that
 * counts logged bytes and calls the same prune_log_files each time about one log file's worth has
 * been written. The flags for glog have to be set before the library is initialised.
 */
#include "platform/util/helper.h"

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace helper {

// The version text must be set first, because --version is answered inside the parse, which then
// ends the process.
void gflag_init(const std::string& version, int* argc, char*** argv) {
  gflags::SetVersionString(version);
  gflags::ParseCommandLineFlags(argc, argv, true);
}

// Looks at the link itself, so a dangling symlink still counts as present; path_remove relies on
// this to tell whether anything is left.
bool path_exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(fs::symlink_status(path, ec)) && !ec;
}

bool path_is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The answer comes from looking again, since create_directories also returns false for a folder
// that was already there.
bool path_create_directory(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  return path_is_directory(path);
}

bool path_remove(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return !path_exists(path);
}

// Without skipEmpty, "a,,b" split at "," gives "a", "" and "b", and an empty text gives one empty
// piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter,
                               bool skipEmpty) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    if (!(skipEmpty && text.empty())) pieces.push_back(text);
    return pieces;
  }
  size_t begin = 0;
  for (;;) {
    const size_t end = text.find(delimiter, begin);
    const std::string piece =
        text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (!(skipEmpty && piece.empty())) pieces.push_back(piece);
    if (end == std::string::npos) break;
    begin = end + delimiter.size();
  }
  return pieces;
}

int prune_log_files(const std::string& logDir, const std::string& program, unsigned keep) {
  // glog names its files <program>.<host>.<user>.log.<SEVERITY>.<date>-<time>.<pid>;
  // the symlinks <program>.<SEVERITY> point at the newest ones.
  const std::string prefix = program + ".";
  std::map<std::string, std::vector<std::pair<fs::file_time_type, fs::path>>> bySeverity;
  std::error_code ec;
  for (fs::directory_iterator it(logDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // is_regular_file follows links, so glog's symlinks need the second test to stay out of the
    // count.
    if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
    const std::string name = it->path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t log = name.find(".log.");
    if (log == std::string::npos) continue;
    const size_t sevEnd = name.find('.', log + 5);
    // The 5 is the length of ".log.": in "app.h.u.log.INFO.x" it is found at 7, the severity
    // starts at 12 and ends before 16, so 16 - 7 - 5 = 4 characters are taken.
    const std::string severity = name.substr(log + 5, sevEnd == std::string::npos ? std::string::npos : sevEnd - log - 5);
    const auto mtime = fs::last_write_time(it->path(), fec);
    if (fec) continue;
    bySeverity[severity].emplace_back(mtime, it->path());
  }
  int removed = 0;
  // The newest file is the one being written, so a `keep` of 0 is raised to 1.
  if (keep < 1) keep = 1;
  for (auto& entry : bySeverity) {
    auto& files = entry.second;
    if (files.size() <= keep) continue;
    // Newest first (the name ends in the start time, which breaks ties).
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second.filename() > b.second.filename();
    });
    for (size_t i = keep; i < files.size(); ++i) {
      std::error_code rec;
      if (fs::remove(files[i].second, rec)) ++removed;
    }
  }
  return removed;
}

namespace {

// Counts what is logged; after every kMaxLogFileMB it prunes the log folder, so that the
// files that glog rotates out do not pile up between the cleaner's daily sweeps.
class LogPruneSink : public google::LogSink {
 public:
  LogPruneSink(std::string dir, std::string program)
      : _dir(std::move(dir)), _program(std::move(program)) {}

  void send(google::LogSeverity, const char*, const char*, int, const ::tm*, const char*,
            size_t message_len) override {
    const uint64_t limit = uint64_t(kMaxLogFileMB) << 20;
    // fetch_add returns the count before this message, so the message is added again for the
    // comparison. Each message counts 64 bytes more than its text; the limit is 8 << 20 = 8388608.
    if (_bytes.fetch_add(message_len + 64) + message_len + 64 < limit) return;
    // When several threads pass the limit together, one prunes and the others return at once
    // instead of waiting inside a log call. prune_log_files itself logs nothing, which would lead
    // back into this sink.
    std::unique_lock<std::mutex> lock(_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    _bytes = 0;
    prune_log_files(_dir, _program, kKeepLogFiles);
  }

 private:
  std::string _dir;
  std::string _program;
  std::atomic<uint64_t> _bytes{0};
  std::mutex _mutex;
};

}  // namespace

void pin_time_zone() {
  // A TZ that is set, even to an empty text, is left alone.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
  ::tzset();
}

void glog_init(const std::string& program, const std::string& logDir, int stderrSeverity,
               int minSeverity) {
  // glog keeps the pointer it is given: the name must live as long as the process.
  static const std::string* name = new std::string(fs::path(program).filename().string());
  FLAGS_stderrthreshold = stderrSeverity;
  FLAGS_minloglevel = minSeverity;
  FLAGS_logtostderr = false;
  FLAGS_max_log_size = kMaxLogFileMB;
  FLAGS_stop_logging_if_full_disk = true;
  if (!logDir.empty()) {
    path_create_directory(logDir);
    FLAGS_log_dir = logDir;
  }
  // glog aborts when it is initialised twice; this test lets glog_init be called again.
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging(name->c_str());
  const std::string& base = *name;
  if (logDir.empty()) {
    // An empty destination turns off the file of that severity.
    for (int s = google::GLOG_INFO; s < google::NUM_SEVERITIES; ++s) google::SetLogDestination(s, "");
    return;
  }
  prune_log_files(logDir, base, kKeepLogFiles);
  google::EnableLogCleaner(kLogCleanerDays);
  static LogPruneSink* sink = nullptr;
  // A later call keeps the first sink, with the folder and program it was made for.
  if (sink == nullptr) {
    sink = new LogPruneSink(logDir, base);  // lives as long as the process logs
    google::AddLogSink(sink);
  }
}

}  // namespace helper
