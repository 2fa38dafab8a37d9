// The settings store: first start, file acceptance, versions, the sync timing, the RAM
// folder's safety and failed writes.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "Device/AIVersion.h"
#include "UsetFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using namespace usettest;

TEST_F(UsetFixture, FirstStartWritesDefaultsToBothCopies) {
  UsetPB& s = open();
  EXPECT_FALSE(s.dirty());
  EXPECT_TRUE(MessageDifferencer::Equals(s.get(), defaults()));
  bool ok = false;
  EXPECT_TRUE(MessageDifferencer::Equals(parseFile(persistent, &ok), defaults()));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(MessageDifferencer::Equals(parseFile(ram, &ok), defaults()));
  EXPECT_TRUE(ok);
  // No sync follows: the persistent copy is not written again.
  ::unlink(persistent.c_str());
  clock += 10;
  s.syncTick();
  EXPECT_FALSE(exists(persistent));
}

// The factory-defaults file, byte for byte: declared names, zero values printed, floats as
// the nearest single-precision values.
TEST_F(UsetFixture, DefaultsFileIsGolden) {
  open();
  const std::string golden = readText(std::string(TRK_USET_GOLDEN_DIR) + "/usetting_defaults.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(readText(persistent), golden);
  EXPECT_EQ(readText(ram), golden);
}

struct FileCase {
  const char* name;
  std::string text;
  bool accepted;
};

TEST_F(UsetFixture, PersistentFileAcceptance) {
  const std::vector<FileCase> cases = {
      {"nine bytes", "{       }", false},
      {"ten bytes", "{        }", true},
      {"unknown key", R"({"version": 50331953, "func_set": {"speedMode": 3, "noSuchKey": 1}})", false},
      {"wrong type", R"({"version": "three", "func_set": {"speedMode": 3}})", false},
      {"not json", "this is not a settings file", false},
      {"valid", R"({"version": 50331953, "func_set": {"speedMode": 3}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::filesystem::remove(persistent + ".bad");
    writeText(persistent, c.text);
    UsetPB& s = open();
    const uset::USetting got = s.get();
    if (c.accepted) {
      EXPECT_FALSE(MessageDifferencer::Equals(got, defaults()));
      EXPECT_FALSE(exists(persistent + ".bad"));
      bool ok = false;
      EXPECT_TRUE(MessageDifferencer::Equals(parseFile(ram, &ok), got));  // RAM copy follows
    } else {
      EXPECT_TRUE(MessageDifferencer::Equals(got, defaults()));
      // The damaged file is kept aside, never silently thrown away.
      EXPECT_EQ(readText(persistent + ".bad"), c.text);
      bool ok = false;
      EXPECT_TRUE(MessageDifferencer::Equals(parseFile(persistent, &ok), defaults()));
    }
  }
  writeText(persistent, "{        }");
  EXPECT_EQ(open().get().version(), 0u);
}

// A second and a third damaged file are kept beside the first, which is never replaced.
TEST_F(UsetFixture, DamagedFilesAreNumbered) {
  const std::vector<std::pair<std::string, std::string>> rounds = {
      {"first damage", ".bad"}, {"second damage", ".bad.1"}, {"third damage", ".bad.2"}};
  for (const auto& r : rounds) {
    writeText(persistent, r.first);
    EXPECT_TRUE(MessageDifferencer::Equals(open().get(), defaults()));
  }
  for (const auto& r : rounds) EXPECT_EQ(readText(persistent + r.second), r.first);
}

enum class Unreadable { kFolder, kLink, kFifo };

// A settings file that cannot be read may be intact: it is left as it is, the store runs on
// the defaults in memory and writes no persistent copy (neither at start, nor on a version
// change, nor on a tick) until the user changes a setting.
TEST_F(UsetFixture, UnreadableFileIsKeptUntilASettingChanges) {
  for (Unreadable kind : {Unreadable::kFolder, Unreadable::kLink, Unreadable::kFifo}) {
    SCOPED_TRACE(static_cast<int>(kind));
    store.reset();
    boost::filesystem::remove_all(root + "/app");
    boost::filesystem::create_directories(root + "/app/config");
    const std::string target = root + "/target.json";
    uset::USetting stored = defaults();
    stored.mutable_func_set()->set_speedmode(2);
    std::string storedText;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(stored, &storedText, defaultJsonOptions()).ok());
    writeText(target, storedText);
    switch (kind) {
      case Unreadable::kFolder:
        boost::filesystem::create_directories(persistent);
        writeText(persistent + "/inside", "x");
        break;
      case Unreadable::kLink:
        ASSERT_EQ(::symlink(target.c_str(), persistent.c_str()), 0);
        break;
      case Unreadable::kFifo:
        ASSERT_EQ(::mkfifo(persistent.c_str(), 0600), 0);
        break;
    }
    struct stat before;
    ASSERT_EQ(::lstat(persistent.c_str(), &before), 0);
    auto untouched = [&] {
      struct stat now;
      return ::lstat(persistent.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
             (now.st_mode & S_IFMT) == (before.st_mode & S_IFMT);
    };

    trktest::LogCapture log(google::GLOG_ERROR);
    UsetPB& s = open();
    EXPECT_TRUE(log.has("Cannot read settings file")) << log.all();
    EXPECT_TRUE(MessageDifferencer::Equals(s.get(), defaults()));
    EXPECT_FALSE(s.dirty());
    EXPECT_TRUE(untouched());
    EXPECT_FALSE(exists(persistent + ".bad"));
    bool ok = false;
    EXPECT_TRUE(MessageDifferencer::Equals(parseFile(ram, &ok), defaults()));

    s.reload(0x3000132);  // a version change is not a change of the user's
    clock += 2;
    s.syncTick();
    EXPECT_TRUE(untouched());
    EXPECT_EQ(readText(target), storedText);

    if (kind == Unreadable::kFolder) continue;  // a folder cannot be replaced by a file
    s.update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(4); });
    clock += 2;
    s.syncTick();
    EXPECT_FALSE(s.dirty());
    const uset::USetting written = parseFile(persistent, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(written.func_set().speedmode(), 4);
    EXPECT_EQ(readText(target), storedText);  // the link was replaced, not written through
  }
}

// The persistent writes of a reset (first start) and of a version change are retried by
// the timer when they fail.
TEST_F(UsetFixture, FailedPersistentWriteOfResetAndReloadIsRetried) {
  const std::string config = root + "/app/config";
  // A file where the persistent copy's folder should be: no file can be written below it.
  writeText(config, "blocker");
  UsetPB& s = open();
  EXPECT_TRUE(s.dirty());
  clock += 2;
  s.syncTick();
  EXPECT_TRUE(s.dirty());
  ASSERT_EQ(::unlink(config.c_str()), 0);
  s.syncTick();
  EXPECT_FALSE(s.dirty());
  bool ok = false;
  EXPECT_TRUE(MessageDifferencer::Equals(parseFile(persistent, &ok), defaults()));

  uset::USetting doc = defaults();
  doc.set_version(0x3000130);
  ASSERT_TRUE(io().save(doc, false));
  UsetPB& again = open();
  boost::filesystem::remove_all(root + "/app");
  writeText(config.substr(0, config.size() - 7), "blocker");  // root/app is a file now
  again.reload(0x3000131);
  EXPECT_TRUE(again.dirty());
  ASSERT_EQ(::unlink((root + "/app").c_str()), 0);
  clock += 2;
  again.syncTick();
  EXPECT_FALSE(again.dirty());
  EXPECT_EQ(parseFile(persistent, &ok).version(), 0x3000131u);
}

struct ReloadCase {
  unsigned int stored;
  bool defaults;   // everything back to the factory defaults
  bool written;    // both files rewritten
};

TEST_F(UsetFixture, ReloadVersionTable) {
  const std::vector<ReloadCase> cases = {
      {0x300010C, true, true},  {0x300010D, false, true}, {0x3000130, false, true},
      {0x3000132, false, true}, {0x3000131, false, false}, {0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    uset::USetting doc = defaults();
    doc.set_version(c.stored);
    doc.mutable_func_set()->set_speedmode(2);
    doc.mutable_func_set()->add_masternames("bob");
    writeText(persistent, "");
    { UsetIO(ramFolder, "config/usetting.json", persistent).save(doc, kUsetPersistentCopy); }
    UsetPB& s = open();
    ::unlink(persistent.c_str());
    ::unlink(ram.c_str());
    s.reload(0x3000131);
    const uset::USetting got = s.get();
    EXPECT_EQ(got.version(), 0x3000131u);
    if (c.defaults) {
      EXPECT_TRUE(MessageDifferencer::Equals(got, defaults()));
    } else {
      uset::USetting expect = doc;
      expect.set_version(0x3000131);
      EXPECT_TRUE(MessageDifferencer::Equals(got, expect));
    }
    EXPECT_EQ(exists(persistent), c.written);
    EXPECT_EQ(exists(ram), c.written);
    if (c.written) {
      bool ok = false;
      EXPECT_TRUE(MessageDifferencer::Equals(parseFile(persistent, &ok), got));
      EXPECT_TRUE(MessageDifferencer::Equals(parseFile(ram, &ok), got));
    }
  }
}

TEST(UsetVersion, MatchesServiceVersion) {
  EXPECT_EQ(kUsetVersionCurrent, toVersionWord());
  EXPECT_EQ(kUsetVersionRequired, 0x300010Du);
}

TEST_F(UsetFixture, ReloadWithoutFileGivesDefaults) {
  UsetPB& s = open();
  s.reload(0x3000131);
  EXPECT_TRUE(MessageDifferencer::Equals(s.get(), defaults()));
}

TEST_F(UsetFixture, ReloadBelowOldestVersionIsFatal) {
  UsetPB& s = open();
  EXPECT_DEATH(s.reload(0x300010C), "Check failed: version_curr >= required ");
}

TEST_F(UsetFixture, PersistentCopyFollowsOnceChangesStop) {
  UsetPB& s = open();
  const std::string before = readText(persistent);
  uset::USetting doc = s.get();
  doc.mutable_func_set()->set_autozoom_speed(42);
  s.save(doc);
  bool ok = false;
  EXPECT_EQ(parseFile(ram, &ok).func_set().autozoom_speed(), 42);
  clock += 0.5;
  doc.mutable_func_set()->set_autozoom_speed(43);
  s.save(doc);
  EXPECT_EQ(parseFile(ram, &ok).func_set().autozoom_speed(), 43);

  for (double t : {0.5, 1.0}) {  // 0.5 and exactly 1.0 s after the last save: not yet
    clock = 100.5 + t;
    s.syncTick();
    EXPECT_EQ(readText(persistent), before) << t;
    EXPECT_TRUE(s.dirty());
  }
  clock = 100.5 + 1.01;
  s.syncTick();
  EXPECT_FALSE(s.dirty());
  EXPECT_EQ(parseFile(persistent, &ok).func_set().autozoom_speed(), 43);
  EXPECT_EQ(readText(persistent), readText(ram));
}

// A change every 0.5 s never leaves a quiet second: the persistent copy is written all the
// same, at the first tick 5 s or more after the first change it does not hold yet, and again
// 5 s after the first change that came after that write.
TEST_F(UsetFixture, SteadyChangesReachThePersistentCopyWithinFiveSeconds) {
  UsetPB& s = open();
  const double start = clock;
  std::string onMedium = readText(persistent);
  std::vector<std::pair<double, int>> writes;  // tick time after the first change, value written
  for (int i = 0; i < 30; ++i) {
    clock = start + 0.5 * i;
    s.update([i](uset::USetting& d) { d.mutable_func_set()->set_autozoom_speed(100 + i); });
    if (i % 2 == 0) continue;
    clock += 0.25;  // ticks at 0.75, 1.75, ... 14.75 s
    s.syncTick();
    const std::string now = readText(persistent);
    if (now == onMedium) continue;
    onMedium = now;
    bool ok = false;
    writes.emplace_back(clock - start, parseFile(persistent, &ok).func_set().autozoom_speed());
  }
  const std::vector<std::pair<double, int>> expected = {{5.75, 111}, {11.75, 123}};
  EXPECT_EQ(writes, expected);
  EXPECT_TRUE(s.dirty());  // the changes since 12.0 s
}

TEST_F(UsetFixture, ThrowingEditChangesNothing) {
  UsetPB& s = open();
  EXPECT_THROW(s.update([](uset::USetting& d) {
    d.mutable_func_set()->set_speedmode(1);
    throw std::runtime_error("no");
  }),
               std::runtime_error);
  EXPECT_EQ(s.get().func_set().speedmode(), 5);
  EXPECT_FALSE(s.dirty());
}

TEST_F(UsetFixture, ClearThenRestartLoadsDefaults) {
  UsetPB& s = open();
  s.update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(1); });
  clock += 2;
  s.syncTick();
  s.clear();
  EXPECT_FALSE(s.dirty());
  EXPECT_TRUE(MessageDifferencer::Equals(s.get(), defaults()));
  EXPECT_TRUE(MessageDifferencer::Equals(open().get(), defaults()));
}

TEST_F(UsetFixture, FailedSyncIsRetried) {
  UsetPB& s = open();
  s.update([](uset::USetting& d) { d.mutable_func_set()->set_speedmode(3); });
  // A folder where the persistent file should be: the rename over it fails.
  ::unlink(persistent.c_str());
  boost::filesystem::create_directories(persistent + "/blocker");
  clock += 2;
  s.syncTick();
  EXPECT_TRUE(s.dirty());
  s.syncTick();
  EXPECT_TRUE(s.dirty());
  boost::filesystem::remove_all(persistent);
  s.syncTick();
  EXPECT_FALSE(s.dirty());
  bool ok = false;
  EXPECT_EQ(parseFile(persistent, &ok).func_set().speedmode(), 3);
  // No temporary files are left behind.
  int entries = 0;
  for (auto& e : boost::filesystem::directory_iterator(boost::filesystem::path(persistent).parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

// A failed RAM write must not reach the persistent copy: it is written from memory.
TEST_F(UsetFixture, FailedRamWriteStillSyncsFromMemory) {
  UsetPB& s = open();
  ::unlink(ram.c_str());
  boost::filesystem::create_directories(ram + "/blocker");
  s.update([](uset::USetting& d) { d.mutable_func_set()->set_ctrl_mode(7); });
  clock += 2;
  s.syncTick();
  bool ok = false;
  EXPECT_EQ(parseFile(persistent, &ok).func_set().ctrl_mode(), 7);
  EXPECT_TRUE(ok);
}

enum class Squat { kSymlinkToFolder, kSymlinkDangling, kPlainFile, kOpenFolder, kForeignFolder };

TEST_F(UsetFixture, RamFolderIsReplacedWhenUnsafe) {
  for (Squat squat : {Squat::kSymlinkToFolder, Squat::kSymlinkDangling, Squat::kPlainFile, Squat::kOpenFolder,
                      Squat::kForeignFolder}) {
    SCOPED_TRACE(static_cast<int>(squat));
    store.reset();
    boost::filesystem::remove_all(ramFolder);
    boost::filesystem::remove_all(ramFolder + ".foreign.1");
    const std::string victim = root + "/victim";
    boost::filesystem::remove_all(victim);
    boost::filesystem::create_directories(victim + "/config");
    writeText(victim + "/config/usetting.json", "precious");
    switch (squat) {
      case Squat::kSymlinkToFolder:
        ASSERT_EQ(::symlink(victim.c_str(), ramFolder.c_str()), 0);
        break;
      case Squat::kSymlinkDangling:
        ASSERT_EQ(::symlink((root + "/nowhere").c_str(), ramFolder.c_str()), 0);
        break;
      case Squat::kPlainFile:
        writeText(ramFolder, "x");
        break;
      case Squat::kOpenFolder:
        boost::filesystem::create_directories(ramFolder);
        ::chmod(ramFolder.c_str(), 0777);
        break;
      case Squat::kForeignFolder:
        boost::filesystem::create_directories(ramFolder);
        writeText(ramFolder + "/theirs", "their file");
        ASSERT_EQ(::chown(ramFolder.c_str(), 65534, 65534), 0) << "needs root";
        break;
    }
    open();
    struct stat st;
    ASSERT_EQ(::lstat(ramFolder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(readText(victim + "/config/usetting.json"), "precious");
    EXPECT_FALSE(exists(root + "/nowhere"));
    bool ok = false;
    EXPECT_TRUE(MessageDifferencer::Equals(parseFile(ram, &ok), defaults()));
    // Another user's folder is moved aside whole, never deleted.
    if (squat == Squat::kForeignFolder) {
      EXPECT_EQ(readText(ramFolder + ".foreign.1/theirs"), "their file");
    }
  }
}

enum class Change { kRemoved, kLinkToVictim, kOtherFolderOfOurs, kModeOpened };

// After start-up the RAM folder is only ever written as the folder it was then: one that
// went missing or was swapped is neither re-created nor written through, and the change
// still reaches the persistent copy from memory.
TEST_F(UsetFixture, RamFolderChangedAfterStartIsNotWritten) {
  for (Change change : {Change::kRemoved, Change::kLinkToVictim, Change::kOtherFolderOfOurs, Change::kModeOpened}) {
    SCOPED_TRACE(static_cast<int>(change));
    store.reset();
    boost::filesystem::remove_all(ramFolder);
    boost::filesystem::remove_all(root + "/app");
    const std::string victim = root + "/victim";
    boost::filesystem::remove_all(victim);
    UsetPB& s = open();
    const std::string before = readText(ram);
    switch (change) {
      case Change::kRemoved:
        boost::filesystem::remove_all(ramFolder);
        break;
      case Change::kLinkToVictim:
        boost::filesystem::create_directories(victim);
        ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
        boost::filesystem::remove_all(ramFolder);
        ASSERT_EQ(::symlink(victim.c_str(), ramFolder.c_str()), 0);
        break;
      case Change::kOtherFolderOfOurs:
        boost::filesystem::remove_all(ramFolder);
        ASSERT_EQ(::mkdir(ramFolder.c_str(), 0700), 0);
        break;
      case Change::kModeOpened:
        ASSERT_EQ(::chmod(ramFolder.c_str(), 0755), 0);
        break;
    }
    trktest::LogCapture log(google::GLOG_ERROR);
    s.update([](uset::USetting& d) { d.mutable_func_set()->set_autozoom_speed(61); });
    EXPECT_TRUE(log.has("Write to " + ram + " failed.")) << log.all();
    switch (change) {
      case Change::kRemoved:
        EXPECT_FALSE(exists(ramFolder));
        break;
      case Change::kLinkToVictim:
        EXPECT_FALSE(exists(victim + "/config"));
        break;
      case Change::kOtherFolderOfOurs:
        EXPECT_FALSE(exists(ramFolder + "/config"));
        break;
      case Change::kModeOpened:
        EXPECT_EQ(readText(ram), before);
        break;
    }
    clock += 2;
    s.syncTick();
    EXPECT_FALSE(s.dirty());
    bool ok = false;
    EXPECT_EQ(parseFile(persistent, &ok).func_set().autozoom_speed(), 61);
  }
}

// A link planted at the RAM file itself is replaced, never written through.
TEST_F(UsetFixture, RamFileLinkIsNotFollowed) {
  UsetPB& s = open();
  const std::string victim = root + "/victim.txt";
  writeText(victim, "precious");
  ::unlink(ram.c_str());
  ASSERT_EQ(::symlink(victim.c_str(), ram.c_str()), 0);
  s.update([](uset::USetting& d) { d.set_version(0x3000131); });
  EXPECT_EQ(readText(victim), "precious");
  struct stat st;
  ASSERT_EQ(::lstat(ram.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // And a link is never read as the settings.
  uset::USetting out;
  ::unlink(ram.c_str());
  ASSERT_EQ(::symlink(persistent.c_str(), ram.c_str()), 0);
  EXPECT_EQ(io().loadStatus(&out, kUsetRamCopy), UsetIO::LoadStatus::kUnreadable);
}

// What a write cut short leaves (a process ended by a second stop signal while its write hung
// on the medium) is removed at the next start, in both copies' folders, with a line each;
// nothing else there is touched.
TEST_F(UsetFixture, LeftoverTemporaryFilesAreRemovedAtStart) {
  open();
  store.reset();
  const std::vector<std::string> folders = {root + "/app/config", ramFolder + "/config"};
  const std::vector<std::string> leftovers = {"usetting.json.tmp.a1b2c3d4e5", "usetting.json.tmp.zzzzzzzzzz"};
  const std::vector<std::string> others = {
      "usetting.json.tmp.a1b2c3d4",     // too short
      "usetting.json.tmp.A1B2C3D4E5",   // not a name the store makes
      "usetting.json.tmp.a1b2c3d4e5f",  // too long
      "other.json.tmp.a1b2c3d4e5",      // another file's
      "usetting.json.bad",
  };
  for (const std::string& folder : folders) {
    for (const std::string& name : leftovers) writeText(folder + "/" + name, "");
    for (const std::string& name : others) writeText(folder + "/" + name, "kept");
    ASSERT_EQ(::mkdir((folder + "/usetting.json.tmp.0123456789").c_str(), 0700), 0);  // a folder: not ours
  }
  trktest::LogCapture log(google::GLOG_WARNING);
  UsetPB& s = open();
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    for (const std::string& name : leftovers) EXPECT_FALSE(exists(folder + "/" + name)) << name;
    for (const std::string& name : others) EXPECT_EQ(readText(folder + "/" + name), "kept") << name;
    EXPECT_TRUE(exists(folder + "/usetting.json.tmp.0123456789"));
  }
  EXPECT_EQ(log.count("left by a settings write that did not end"), 4u) << log.all();
  EXPECT_TRUE(log.has(folders[0] + "/usetting.json.tmp.a1b2c3d4e5 (0 bytes)")) << log.all();
  EXPECT_TRUE(MessageDifferencer::Equals(s.get(), defaults()));
}

}  // namespace
