#pragma once
// A fresh folder under /tmp for one test, removed with everything in it afterwards.
// Death tests run the test again in a child process, which makes a folder of its own: match
// such paths in expected messages with "/tmp/<prefix>[^/]*".

#include <stdlib.h>

#include <string>

#include "platform/util/filebuffer.h"
#include "platform/util/helper.h"

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "trk_test") {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) helper::path_remove(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes a file into the folder and returns its path.
  std::string file(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    filebuffer::write(p, text, true);
    return p;
  }

 private:
  std::string path_;
};
