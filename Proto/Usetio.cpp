#include "Proto/Usetio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ParamCfg.h"
#include "platform/config/GlobalPathCfg.h"

namespace {

std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p; new folders get `mode`.
bool makeFolders(const std::string& folder, mode_t mode, std::string* why) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *why = folder + " exists and is not a folder";
    return false;
  }
  const std::string parent = parentOf(folder);
  if (parent != folder && !makeFolders(parent, mode, why)) return false;
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    *why = errnoText("cannot create folder", folder);
    return false;
  }
  return true;
}

bool fsyncFolder(const std::string& folder, std::string* why) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *why = errnoText("cannot open folder", folder);
    return false;
  }
  const bool ok = ::fsync(fd) == 0;
  if (!ok) *why = errnoText("cannot fsync folder", folder);
  ::close(fd);
  return ok;
}

}  // namespace

const google::protobuf::util::JsonPrintOptions& defaultJsonOptions() {
  static const google::protobuf::util::JsonPrintOptions options = [] {
    google::protobuf::util::JsonPrintOptions o;
    o.add_whitespace = true;
    o.always_print_primitive_fields = true;
    o.always_print_enums_as_ints = false;
    o.preserve_proto_field_names = true;
    return o;
  }();
  return options;
}

std::string usetRelativePath() {
  static const std::string relative =
      singleton_ParamCfg()->select_single("userSettingPB/relativePath", true, std::string());
  return relative;
}

std::string usetPersistentPath() {
  static const std::string path = GlobalPathCfg::get(GlobalPathCfg::kUserdataRoot) + "/" + usetRelativePath();
  return path;
}

std::string usetRamPath() {
  static const std::string path = std::string(kUsetRamFolder) + "/" + usetRelativePath();
  return path;
}

UsetIO::LoadStatus UsetIO::readFileNoFollow(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? LoadStatus::kMissing : LoadStatus::kRejected;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return LoadStatus::kRejected;
  }
  text->clear();
  std::vector<char> chunk(16384);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return LoadStatus::kRejected;
    }
    if (n == 0) break;
    text->append(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return LoadStatus::kOk;
}

bool UsetIO::writeFileAtomic(const std::string& path, const std::string& text, std::string* why) {
  const std::string folder = parentOf(path);
  if (!makeFolders(folder, 0755, why)) return false;

  std::string tmpl = path + ".tmp.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_EXCL: never opens an existing file
  if (fd < 0) {
    *why = errnoText("cannot create", tmpl);
    return false;
  }
  const std::string tmp(name.data());
  bool ok = ::fchmod(fd, 0644) == 0;
  if (!ok) *why = errnoText("cannot chmod", tmp);
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = errnoText("cannot write", tmp);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) {
    *why = errnoText("cannot fsync", tmp);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    *why = errnoText("cannot close", tmp);
    ok = false;
  }
  // rename replaces whatever is at `path` (a link included) without following it.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    *why = errnoText("cannot rename " + tmp + " to", path);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  return fsyncFolder(folder, why);
}

bool UsetIO::prepareRamFolder(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        LOG(ERROR) << errnoText("cannot chmod", folder);
        return false;
      }
      return true;
    }
    const char* what = S_ISLNK(st.st_mode) ? "a symbolic link"
                       : !S_ISDIR(st.st_mode) ? "not a folder"
                                              : "a folder of another user";
    LOG(ERROR) << folder << " is " << what << ": replacing it with a folder of our own";
    boost::system::error_code ec;
    // remove_all works on the entry itself: a link is removed, its target left alone.
    boost::filesystem::remove_all(folder, ec);
    if (ec) {
      LOG(ERROR) << "cannot remove " << folder << ": " << ec.message();
      return false;
    }
  } else if (errno != ENOENT) {
    LOG(ERROR) << errnoText("cannot inspect", folder);
    return false;
  }
  std::string why;
  if (!makeFolders(parentOf(folder), 0755, &why)) {
    LOG(ERROR) << why;
    return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    LOG(ERROR) << errnoText("cannot create folder", folder);
    return false;
  }
  // Check what we made: a racing process may have put something else there.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(folder.c_str(), 0700) != 0) {
    LOG(ERROR) << "cannot secure folder " << folder;
    return false;
  }
  return true;
}

UsetIO::LoadStatus UsetIO::loadStatus(uset::USetting* settings, bool ram) const {
  const std::string& p = path(ram);
  std::string text;
  const LoadStatus read = readFileNoFollow(p, &text);
  if (read != LoadStatus::kOk) return read;
  if (text.size() <= 9) return LoadStatus::kRejected;
  uset::USetting parsed;
  const auto status = google::protobuf::util::JsonStringToMessage(text, &parsed,
                                                                  google::protobuf::util::JsonParseOptions());
  if (!status.ok()) return LoadStatus::kRejected;
  settings->Swap(&parsed);
  return LoadStatus::kOk;
}

bool UsetIO::save(const uset::USetting& settings, bool ram) const {
  const std::string& p = path(ram);
  std::string text;
  std::string why;
  const auto status = google::protobuf::util::MessageToJsonString(settings, &text, defaultJsonOptions());
  if (!status.ok()) {
    why = status.ToString();
  } else if (writeFileAtomic(p, text, &why)) {
    return true;
  }
  LOG(ERROR) << why;
  LOG(ERROR) << "Write to " << p << " failed.";
  return false;
}

void UsetIO::remove(bool ram) const {
  if (::unlink(path(ram).c_str()) != 0 && errno != ENOENT) LOG(ERROR) << errnoText("cannot remove", path(ram));
}

void UsetIO::setAside(bool ram) const {
  const std::string& p = path(ram);
  const std::string bad = p + ".bad";
  if (::rename(p.c_str(), bad.c_str()) == 0) {
    LOG(WARNING) << "Settings file " << p << " is damaged; kept as " << bad << ", loading the defaults";
  } else {
    LOG(ERROR) << errnoText("cannot move damaged settings file aside:", p);
  }
}
