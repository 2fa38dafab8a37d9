#pragma once
// File side of the user-settings store: where the two copies of the settings document live
// and how they are read and written.
//
// Every write goes to a temporary file in the target's folder, is flushed with fsync and
// renamed over the target, and the folder is fsynced, so a crash leaves either the old or
// the new document, never a mix. Files are opened without following symbolic links.

#include <google/protobuf/util/json_util.h>

#include <string>

#include "Proto.gen/UserSetting.pb.h"

// The JSON print options of the settings files: indented, zero values printed, enums by
// name, declared field names as keys. Made once.
const google::protobuf::util::JsonPrintOptions& defaultJsonOptions();

// The persistent copy: user-data root (GlobalPathCfg entry 1) + "/" + the configured
// "userSettingPB/relativePath". Computed once, on first use.
std::string usetPersistentPath();
// The RAM copy of the process-wide store: kUsetRamFolder + "/" + the relative path.
std::string usetRamPath();
// The relative path of both copies ("userSettingPB/relativePath"), read once.
std::string usetRelativePath();

constexpr const char* kUsetRamFolder = "/tmp/ai";

// The `bool ram` argument of UsetIO's operations, by name at the call sites.
constexpr bool kUsetRamCopy = true;
constexpr bool kUsetPersistentCopy = false;

class UsetIO {
 public:
  enum class LoadStatus {
    kOk,        // parsed completely into the message
    kMissing,   // nothing at the path
    kRejected,  // present, but 9 bytes or shorter, unreadable or not a valid document
  };

  // RAM copy: ramFolder + "/" + relativePath; persistent copy: persistentPath.
  UsetIO(std::string ramFolder, const std::string& relativePath, std::string persistentPath)
      : ramFolder_(std::move(ramFolder)),
        ramPath_(ramFolder_ + "/" + relativePath),
        persistentPath_(std::move(persistentPath)) {}

  const std::string& path(bool ram) const { return ram ? ramPath_ : persistentPath_; }
  const std::string& ramFolder() const { return ramFolder_; }

  // Reads one copy into *settings; true on success. On failure *settings is untouched.
  bool load(uset::USetting* settings, bool ram) const { return loadStatus(settings, ram) == LoadStatus::kOk; }
  LoadStatus loadStatus(uset::USetting* settings, bool ram) const;

  // Writes the settings to one copy (atomically, see above). A failure is logged (its
  // reason, then "Write to <path> failed.") and reported as false.
  bool save(const uset::USetting& settings, bool ram) const;

  // Deletes one copy; a missing file is not an error.
  void remove(bool ram) const;

  // Moves a rejected copy aside to "<path>.bad" (replacing an older one), with a warning.
  void setAside(bool ram) const;

  // Makes sure `folder` is a folder of ours with mode 0700. A symbolic link, a non-folder
  // or a folder of another user found there is logged as an error, removed (the link
  // itself, never its target) and replaced. False when no such folder could be made.
  static bool prepareRamFolder(const std::string& folder);

  // Writes `text` to `path` through a temporary file, fsync, rename and folder fsync;
  // missing parent folders are created. On failure returns false with the reason in *why.
  static bool writeFileAtomic(const std::string& path, const std::string& text, std::string* why);

  // Reads a regular file without following a symbolic link at `path`.
  static LoadStatus readFileNoFollow(const std::string& path, std::string* text);

 private:
  std::string ramFolder_;
  std::string ramPath_;
  std::string persistentPath_;
};
