// Whole-file reads (regular files of bounded size only) and whole-file replacement through a
// temporary file beside the target.
#include "platform/util/filebuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& why) {
  throw std::runtime_error("filebuffer: cannot " + what + " " + path + ": " + why);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
  fail(what, path, std::strerror(err));
}

// 0 when all bytes are written, else the errno of the failed write.
int write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string tooLarge(uint64_t bytes) {
  return std::to_string(bytes) + " bytes, more than the " + std::to_string(filebuffer::kMaxReadBytes) +
         " a file may have";
}

}  // namespace

namespace filebuffer {

std::string read(const std::string& path) {
  // Non-blocking, so a FIFO without a writer does not hold the open; what was opened is then
  // checked, not the name, which may change in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    fail("read", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    fail("read", path, "not a regular file");
  }
  if (uint64_t(st.st_size) > kMaxReadBytes) {
    ::close(fd);
    fail("read", path, tooLarge(uint64_t(st.st_size)));
  }
  std::string out;
  out.reserve(size_t(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    // A file that grows while it is read is read up to the bound and one byte past it.
    const size_t room = kMaxReadBytes + 1 - out.size();
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail("read", path, err);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    if (out.size() > kMaxReadBytes) {
      ::close(fd);
      fail("read", path, tooLarge(out.size()) + " (it grew while read)");
    }
  }
  ::close(fd);
  return out;
}

std::string temporaryPathBeside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return folder + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

void write(const std::string& path, const std::string& bytes, bool replace) {
  if (!replace) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) fail("open", path, errno);
    if (const int err = write_all(fd, bytes)) {
      ::close(fd);
      fail("write", path, err);
    }
    if (::close(fd) != 0) fail("close", path, errno);
    return;
  }
  // Unique per process and call, and made new (a name left by an earlier process with the
  // same id is passed over): two writers never share a temporary file. Its name does not
  // grow with the path's, so a name close to the folder's limit can still be replaced.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temporaryPathBeside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail("open", tmp, errno);
  // Every failure from here on removes the temporary file (a full disk keeps no part of it)
  // and leaves the path as it was.
  const auto failRemoving = [&tmp, &path](const char* what, int err) {
    ::unlink(tmp.c_str());
    fail(what, path, std::string(std::strerror(err)) + " (through " + tmp + ")");
  };
  if (const int err = write_all(fd, bytes)) {
    ::close(fd);
    failRemoving("write", err);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    failRemoving("sync", err);
  }
  if (::close(fd) != 0) failRemoving("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) failRemoving("replace", errno);
}

}  // namespace filebuffer
