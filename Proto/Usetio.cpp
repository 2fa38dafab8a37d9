/*
 * Reads and writes the two JSON copies of the settings document, one in a RAM folder and one on
 * persistent storage. A save turns the message into text and then writes it: the persistent copy
 * by path, the RAM copy through folder descriptors checked one by one, and both end in the same
 * temporary-file-and-rename step. A load runs the other way, from file to text to a freshly parsed
 * message, and tells missing, unreadable and damaged files apart. The RAM folder should be pinned
 * before RAM writes, because the pin is what ties them to one particular folder. Leftover
 * temporary files are cleared by their name pattern, so the code that makes those names and the
 * code that recognises them must stay in step.
 */
#include "Proto/Usetio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ParamCfg.h"
#include "Proto/UsetJson.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/log/PacketLog.h"

namespace {

// Reads errno at the moment of the call, so callers build the message before they close a
// descriptor or do anything else that may overwrite errno.
std::string errnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Works on the text alone and never looks at the disk: "/data/a.json" gives "/data", "/a.json"
// gives "/", and "a.json" gives ".".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p; new folders get `mode`.
bool makeFolders(const std::string& folder, mode_t mode, std::string* why) {
  // stat follows links, so a symbolic link to a folder counts as an existing folder here, unlike
  // in the RAM folder checks.
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *why = folder + " exists and is not a folder";
    return false;
  }
  // Recursion climbs until it meets a folder that exists. "/" and "." are their own parents, and
  // the comparison stops the climb there instead of recursing for ever.
  const std::string parent = parentOf(folder);
  if (parent != folder && !makeFolders(parent, mode, why)) return false;
  // EEXIST is accepted because another thread or process may create the same folder between the
  // stat above and this call.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    *why = errnoText("cannot create folder", folder);
    return false;
  }
  return true;
}

bool fsyncFolderFd(int fd, const std::string& folder, std::string* why) {
  if (::fsync(fd) == 0) return true;
  *why = errnoText("cannot fsync folder", folder);
  return false;
}

// A name for a temporary file that nobody can guess ahead.
std::string tempSuffix() {
  static std::atomic<unsigned> counter{0};
  // Each thread has its own generator, so no lock is needed; the shared atomic counter is mixed
  // into every draw.
  thread_local std::mt19937_64 rng{std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32)};
  static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = ".tmp.";
  uint64_t v = rng() ^ counter.fetch_add(1);
  // Takes base-36 digits, lowest first, and always exactly ten of them, since isTempName() checks
  // for that length. For example v = 37 gives 'b' (37 % 36 = 1), then 'b' (1 % 36), then eight
  // times 'a'.
  for (int i = 0; i < 10; ++i, v /= 36) out += digits[v % 36];
  return out;
}

// True for a name tempSuffix() makes after `prefix` ("<name>.tmp.").
bool isTempName(const std::string& name, const std::string& prefix) {
  // The name must be the prefix plus exactly ten characters: with the 11-character prefix
  // "a.json.tmp." only names of 21 characters can match.
  if (name.size() != prefix.size() + 10 || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Writes `text` to `name` inside the folder `dirfd` (shown as `folder`): a new temporary
// file there, fsync, rename over `name` (a link at `name` is replaced, not followed), then
// fsync of the folder.
bool writeAtomicAt(int dirfd, const std::string& folder, const std::string& name, const std::string& text,
                   std::string* why) {
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken (EEXIST) leads to another try, up to 100 in all; any other
  // error would come back under every name, so it ends the loop. O_EXCL ensures that an existing
  // file or link is never opened.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = name + tempSuffix();
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *why = errnoText("cannot create", folder + "/" + tmp);
    return false;
  }
  // The file is created with 0600 and opened up to 0644 afterwards, because the process umask cuts
  // down the mode given to openat but not the one given to fchmod.
  bool ok = ::fchmod(fd, 0644) == 0;
  if (!ok) *why = errnoText("cannot chmod", folder + "/" + tmp);
  size_t done = 0;
  // write() may take only part of the text, so the loop goes on from `done` until all of it is
  // handed over. An interrupted call is repeated; a return of 0 counts as a failure, which keeps
  // the loop from spinning. An empty text skips the loop.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = errnoText("cannot write", folder + "/" + tmp);
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must be flushed before the rename. Otherwise a crash could leave the target name
  // pointing at a file whose contents never reached the medium.
  if (ok && ::fsync(fd) != 0) {
    *why = errnoText("cannot fsync", folder + "/" + tmp);
    ok = false;
  }
  // The descriptor is closed whatever happened before, but a close error is reported only when
  // nothing failed earlier, so *why keeps the first reason.
  if (::close(fd) != 0 && ok) {
    *why = errnoText("cannot close", folder + "/" + tmp);
    ok = false;
  }
  // Both names are in the same folder, so the rename stays within one file system and replaces the
  // target in one step; a reader sees the old file or the new one.
  if (ok && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    *why = errnoText("cannot rename " + folder + "/" + tmp + " to", folder + "/" + name);
    ok = false;
  }
  // Up to this point a failure has not touched the file at `name`; only the temporary file has to
  // go.
  if (!ok) {
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return false;
  }
  // The rename itself is made durable by flushing the folder. When this fails the result is false
  // although the new file already stands at `name`, so false does not prove that the old contents
  // are still there.
  return fsyncFolderFd(dirfd, folder, why);
}

// Renames `from` to `to` unless something is at `to` already. False with errno EEXIST when
// `to` is taken.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors mean that the kernel or file system lacks the flag and lead to the
  // fallback below. Others, EEXIST among them, go to the caller with errno intact.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: look first (not atomic, but never replaces
  // what was there when we looked).
  struct stat st;
  // lstat also sees a link whose target is gone, so such a name counts as taken.
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves `from` to `stem`, or, when that is taken, to the first free `stem`.N. Returns the
// name used, or an empty string (errno set) when nothing could be done.
std::string moveToFreeName(const std::string& from, const std::string& stem, bool tryStemFirst) {
  // With tryStemFirst the order is "a.bad", "a.bad.1", "a.bad.2" and so on up to 9999; without it
  // the numbering starts at 1 and the bare stem is never used.
  for (int n = tryStemFirst ? 0 : 1; n <= 9999; ++n) {
    const std::string to = n == 0 ? stem : stem + "." + std::to_string(n);
    if (renameNoReplace(from, to)) return to;
    // These two errors mean the name is occupied, so the next number is tried. Any other error
    // would not be cured by a different name and ends the search with its errno kept for the
    // caller's log line.
    if (errno != EEXIST && errno != ENOTEMPTY) return std::string();
  }
  errno = EEXIST;
  return std::string();
}

}  // namespace

// makeText() uses these options only when settingsJsonText() declines a document. Both must give
// the same bytes, so a change here needs the same change there.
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
  // Built once on the first call; a configuration changed later in the process does not alter the
  // path.
  static const std::string path = GlobalPathCfg::get(GlobalPathCfg::kUserdataRoot) + "/" + usetRelativePath();
  return path;
}

std::string usetRamPath() {
  static const std::string path = std::string(kUsetRamFolder) + "/" + usetRelativePath();
  return path;
}

UsetIO::LoadStatus UsetIO::readFileNoFollow(const std::string& path, std::string* text, std::string* why) {
  std::string ignored;
  if (!why) why = &ignored;
  // O_NONBLOCK keeps the open from hanging when a FIFO without a writer sits at the path; the
  // regular-file check below then rejects it. O_NOFOLLOW covers only the last component, so links
  // in parent folders are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR: a component of the path is not a folder, so no file is there either.
    if (errno == ENOENT || errno == ENOTDIR) return LoadStatus::kMissing;
    *why = errnoText(errno == ELOOP ? "symbolic link, not followed:" : "cannot open", path);
    return LoadStatus::kUnreadable;
  }
  struct stat st;
  // The check is made on the open descriptor, not on the path, so it holds for the very file that
  // is read below even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = path + " is not a regular file";
    ::close(fd);
    return LoadStatus::kUnreadable;
  }
  // *text is left alone until a regular file is open. After a read error it may hold the part read
  // so far, so use it only on kOk.
  text->clear();
  std::vector<char> chunk(16384);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errnoText("cannot read", path);
      ::close(fd);
      return LoadStatus::kUnreadable;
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
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    *why = errnoText("cannot open folder", folder);
    return false;
  }
  // Passes the bare file name: for "/data/a.json" the folder has 5 characters and the name starts
  // at 6, while for "/a.json" the folder is the slash itself and the name starts at 1.
  const bool ok = writeAtomicAt(dirfd, folder, path.substr(folder == "/" ? 1 : folder.size() + 1), text, why);
  ::close(dirfd);
  return ok;
}

bool UsetIO::writeRam(const std::string& text, std::string* why) const {
  int fd = ::open(ramFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = errnoText("cannot open the settings folder", ramFolder_);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = errnoText("cannot inspect", ramFolder_);
    ::close(fd);
    return false;
  }
  // Device and inode together identify a folder, so one made later under the same path is told
  // apart from the pinned one. Without a pin this comparison is skipped and only the owner and
  // mode check applies.
  if (pinned_ && (static_cast<unsigned long long>(st.st_dev) != pinned_->dev ||
                  static_cast<unsigned long long>(st.st_ino) != pinned_->ino)) {
    *why = ramFolder_ + " was replaced after start-up; not writing into it";
    ::close(fd);
    return false;
  }
  // The mask includes the setuid, setgid and sticky bits, so a folder with mode 01700 is refused
  // as well.
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    *why = ramFolder_ + " is not a folder of ours with mode 0700; not writing into it";
    ::close(fd);
    return false;
  }
  // Folders below the RAM folder: inside a folder only we can write to, made as needed.
  std::string folder = ramFolder_;
  // Walks the relative path one folder at a time: for "a/b/c.json" the loop enters "a", then "b",
  // and leaves "c.json" in `rest` as the file name.
  std::string rest = relative_;
  for (;;) {
    const auto slash = rest.find('/');
    if (slash == std::string::npos) break;
    const std::string part = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      *why = "settings path " + ramPath_ + " leaves the settings folder";
      ::close(fd);
      return false;
    }
    folder += "/" + part;
    if (::mkdirat(fd, part.c_str(), 0700) != 0 && errno != EEXIST) {
      *why = errnoText("cannot create folder", folder);
      ::close(fd);
      return false;
    }
    // Each folder is opened relative to the one already held, without following a link, so
    // replacing a folder higher up the path cannot redirect the walk. The parent is closed only
    // after that open, as it is its starting point.
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
      *why = errnoText("not a folder of ours:", folder);
      if (fd >= 0) ::close(fd);
      return false;
    }
  }
  const bool ok = writeAtomicAt(fd, folder, rest, text, why);
  ::close(fd);
  return ok;
}

// The pin is held through a shared_ptr, so copies of a UsetIO share one descriptor, and it is
// closed when the last of them lets go.
UsetIO::Pinned::~Pinned() {
  if (fd >= 0) ::close(fd);
}

bool UsetIO::pinRamFolder() {
  // The old pin is dropped first, so a failed call never leaves an earlier folder pinned.
  pinned_.reset();
  if (!prepareRamFolder(ramFolder_)) return false;
  auto pin = std::make_shared<Pinned>();
  pin->fd = ::open(ramFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (pin->fd < 0 || ::fstat(pin->fd, &st) != 0) {
    LOG(ERROR) << errnoText("cannot open the settings folder", ramFolder_);
    return false;
  }
  pin->dev = static_cast<unsigned long long>(st.st_dev);
  pin->ino = static_cast<unsigned long long>(st.st_ino);
  pinned_ = std::move(pin);
  return true;
}

bool UsetIO::prepareRamFolder(const std::string& folder) {
  struct stat st;
  // lstat looks at the entry itself; stat would report a link's target and hide the link that has
  // to be replaced.
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      // A folder that is already ours keeps its contents, and only its mode is corrected.
      if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        LOG(ERROR) << errnoText("cannot chmod", folder);
        return false;
      }
      return true;
    }
    if (S_ISDIR(st.st_mode)) {
      // Another user's folder: never deleted (as root that would reach into whatever it
      // holds); moved aside, or refused when that is not possible.
      const std::string aside = moveToFreeName(folder, folder + ".foreign", false);
      if (aside.empty()) {
        LOG(ERROR) << errnoText(folder + " is a folder of another user; cannot move it aside:", folder);
        return false;
      }
      LOG(ERROR) << folder << " is a folder of another user: moved it aside to " << aside
                 << " and made a folder of our own";
    } else {
      LOG(ERROR) << folder << " is " << (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder")
                 << ": replacing it with a folder of our own";
      // unlink removes the entry itself: a link goes, its target stays.
      if (::unlink(folder.c_str()) != 0) {
        LOG(ERROR) << errnoText("cannot remove", folder);
        return false;
      }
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
  // Unlike in makeFolders(), EEXIST is a failure here: the name was free a moment ago, so whatever
  // stands there now was made by someone else.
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

UsetIO::LoadStatus UsetIO::loadStatus(uset::USetting* settings, bool ram, std::string* why) const {
  std::string ignored;
  if (!why) why = &ignored;
  const std::string& p = path(ram);
  std::string text;
  const LoadStatus read = readFileNoFollow(p, &text, why);
  if (read != LoadStatus::kOk) return read;
  // A text of 9 bytes is damaged without being parsed; one of 10 goes to the parser.
  if (text.size() <= 9) {
    *why = p + " holds " + std::to_string(text.size()) + " bytes";
    return LoadStatus::kDamaged;
  }
  uset::USetting parsed;
  // The default parse options reject unknown fields, so a file with a key that this build's
  // message does not have is reported as damaged too.
  const auto status = google::protobuf::util::JsonStringToMessage(text, &parsed,
                                                                  google::protobuf::util::JsonParseOptions());
  if (!status.ok()) {
    *why = p + ": " + status.ToString();
    return LoadStatus::kDamaged;
  }
  // Happens only after a complete parse, which is why every failure leaves *settings as it was.
  // The old contents are replaced, not merged with the file's.
  settings->Swap(&parsed);
  return LoadStatus::kOk;
}

bool UsetIO::makeText(const uset::USetting& settings, std::string* text, std::string* why) {
  text->clear();
  // protobuf's printer only for what the direct one does not print (the same bytes either way).
  if (settingsJsonText(settings, text)) return true;
  const auto status = google::protobuf::util::MessageToJsonString(settings, text, defaultJsonOptions());
  if (status.ok()) return true;
  *why = status.ToString();
  return false;
}

bool UsetIO::saveText(const std::string& text, bool ram) const {
  std::string why;
  if (ram ? writeRam(text, &why) : writeFileAtomic(path(ram), text, &why)) return true;
  PACKET_LOG(ERROR) << why;
  PACKET_LOG(ERROR) << "Write to " << path(ram) << " failed.";
  return false;
}

bool UsetIO::save(const uset::USetting& settings, bool ram, std::string* buffer) const {
  std::string own;
  std::string& text = buffer ? *buffer : own;
  std::string why;
  // The text is complete before any file is touched, so a document that cannot be printed leaves
  // the stored copy as it is.
  if (makeText(settings, &text, &why)) return saveText(text, ram);
  PACKET_LOG(ERROR) << why;
  PACKET_LOG(ERROR) << "Write to " << path(ram) << " failed.";
  return false;
}

// Must run before the first write: a temporary file still in use has the same kind of name and
// would be removed as well.
void UsetIO::removeLeftovers() const {
  for (const std::string* p : {&ramPath_, &persistentPath_}) {
    const std::string folder = parentOf(*p);
    const std::string prefix = p->substr(folder == "/" ? 1 : folder.size() + 1) + ".tmp.";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) continue;  // no folder yet: nothing was left there
    // Names are collected first and removed after the folder is closed, so that the listing is not
    // changed while it is being read.
    std::vector<std::string> found;
    // readdir64: on a 32-bit board a folder's 64-bit entry offsets (ext4's hashed ones) make
    // plain readdir stop at once with EOVERFLOW, which would look like an empty folder.
    while (const dirent64* e = ::readdir64(dir)) {
      const std::string name = e->d_name;
      if (isTempName(name, prefix)) found.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : found) {
      const std::string path = folder + "/" + name;
      struct stat st;
      // Only a regular file (a link or a folder of that name is not ours to remove).
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(path.c_str()) == 0) {
        LOG(WARNING) << "Removed " << path << " (" << st.st_size << " bytes), left by a settings write that did not end";
      } else {
        LOG(ERROR) << errnoText("cannot remove", path);
      }
    }
  }
}

void UsetIO::remove(bool ram) const {
  if (::unlink(path(ram).c_str()) != 0 && errno != ENOENT) LOG(ERROR) << errnoText("cannot remove", path(ram));
}

bool UsetIO::setAside(bool ram) const {
  const std::string& p = path(ram);
  const std::string bad = moveToFreeName(p, p + ".bad", true);
  if (bad.empty()) {
    LOG(ERROR) << errnoText("cannot move damaged settings file aside:", p) << "; leaving it as it is";
    return false;
  }
  LOG(WARNING) << "Settings file " << p << " is damaged; kept as " << bad << ", loading the defaults";
  return true;
}
