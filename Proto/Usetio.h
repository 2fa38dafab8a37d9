#pragma once
// File side of the user-settings store: where the two copies of the settings document live
// and how they are read and written.
//
// Every write goes to a temporary file in the target's folder, is flushed with fsync and
// renamed over the target, and the folder is fsynced, so a crash leaves either the old or
// the new document, never a mix. Files are opened without following symbolic links.

#include <google/protobuf/util/json_util.h>

#include <memory>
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
    kOk,          // parsed completely into the message
    kMissing,     // nothing at the path
    kUnreadable,  // present, but it cannot be opened or read (not a regular file, permission, I/O error)
    kDamaged,     // read whole, but 9 bytes or shorter or not a valid document
  };

  // RAM copy: ramFolder + "/" + relativePath; persistent copy: persistentPath.
  UsetIO(std::string ramFolder, const std::string& relativePath, std::string persistentPath)
      : ramFolder_(std::move(ramFolder)),
        relative_(relativePath),
        ramPath_(ramFolder_ + "/" + relativePath),
        persistentPath_(std::move(persistentPath)) {}

  const std::string& path(bool ram) const { return ram ? ramPath_ : persistentPath_; }
  const std::string& ramFolder() const { return ramFolder_; }

  // Reads one copy into *settings; true on success. On failure *settings is untouched and
  // *why (when given) tells what went wrong.
  bool load(uset::USetting* settings, bool ram) const { return loadStatus(settings, ram) == LoadStatus::kOk; }
  LoadStatus loadStatus(uset::USetting* settings, bool ram, std::string* why = nullptr) const;

  // Writes the settings to one copy (atomically, see above). A failure is logged (its
  // reason, then "Write to <path> failed.") and reported as false.
  //
  // The RAM copy is written only into the RAM folder as it was when pinRamFolder() ran:
  // the folder is opened without following a link, must still be that folder, ours, with
  // mode 0700, and the file is created and renamed relative to it. A RAM folder that went
  // missing or was replaced is not re-created; the write fails. Missing folders below it,
  // and missing parents of the persistent copy, are created.
  //
  // The text is made in *buffer when one is given (its room is kept for the next save, so a
  // store that always passes the same buffer allocates nothing for the text once it is big
  // enough), else in a string of its own.
  bool save(const uset::USetting& settings, bool ram, std::string* buffer = nullptr) const;

  // The two halves of save(): the document's text into *text (false, the reason in *why,
  // when it cannot be made), and that text written to one copy (logged as save() does).
  static bool makeText(const uset::USetting& settings, std::string* text, std::string* why);
  bool saveText(const std::string& text, bool ram) const;

  // Removes what writes cut short left behind (a process ended while a write hung on the
  // medium): files named like the temporary files of this store's writes ("<file
  // name>.tmp." and ten letters or digits) in the folders of both copies, one WARNING line
  // each. Nothing else is touched. For start-up, before the store writes.
  void removeLeftovers() const;

  // Deletes one copy; a missing file is not an error.
  void remove(bool ram) const;

  // Moves a damaged copy aside, with a warning: to "<path>.bad", or, when that is taken,
  // to the first free "<path>.bad.N" (N = 1, 2, ...); an earlier one is never replaced.
  // False (logged as an error) when it could not be moved: the file is then left as it is.
  bool setAside(bool ram) const;

  // Makes the RAM folder safe (prepareRamFolder) and remembers which folder it is, so that
  // later RAM writes go into that folder only. False when no safe folder could be made.
  bool pinRamFolder();

  // Makes sure `folder` is a folder of ours with mode 0700. A symbolic link or a non-folder
  // found there is logged as an error and removed (a link itself, never its target); a
  // folder of another user is logged and moved aside to "<folder>.foreign.<N>", never
  // deleted. Then a new folder is made. False when no such folder could be made.
  static bool prepareRamFolder(const std::string& folder);

  // Writes `text` to `path` through a temporary file, fsync, rename and folder fsync;
  // missing parent folders are created. On failure returns false with the reason in *why.
  static bool writeFileAtomic(const std::string& path, const std::string& text, std::string* why);

  // Reads a regular file without following a symbolic link at `path`.
  static LoadStatus readFileNoFollow(const std::string& path, std::string* text, std::string* why = nullptr);

 private:
  bool writeRam(const std::string& text, std::string* why) const;

  std::string ramFolder_;
  std::string relative_;
  std::string ramPath_;
  std::string persistentPath_;
  // The RAM folder as pinned, held open so that its identity (device, inode) cannot pass to
  // a folder made later in its place.
  struct Pinned {
    int fd = -1;
    unsigned long long dev = 0, ino = 0;
    ~Pinned();
  };
  std::shared_ptr<const Pinned> pinned_;
};
