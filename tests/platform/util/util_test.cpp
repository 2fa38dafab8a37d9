// Runtime utilities: Base64, files and paths, text splitting, time, boxes, logging set-up.
#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Helper.h"
#include "platform/util/logtext.h"
#include "tests/support/TempDir.h"

// Checks the utility helpers one area at a time, mostly by looping over rows that pair an input
// with its expected result and name the failing row. File tests work in temporary folders and
// compare what is left there afterwards. Calls that could hang, use up memory or need a changed
// process limit run through in_child, which hands their outcome back as an exit code. The time
// zone, the logging flags and the parsed flags are process-wide, so what one test sets there can
// be seen by the tests that run after it.
DEFINE_int32(utilTestNumber, 5, "a flag for the flag-parsing test");

namespace {

// "YYYY-MM-DD HH:MM:SS" followed by '.' and `digits` digits (none for 0).
bool is_time_text(const std::string& text, int digits) {
  // In the shape, 'd' stands for a digit and other characters stand for themselves. With 3 digits
  // it grows from 19 to 19 + 1 + 3 = 23 characters.
  std::string shape = "dddd-dd-dd dd:dd:dd";
  if (digits > 0) shape += "." + std::string(digits, 'd');
  // Equal lengths keep text[i] in range in the loop below and refuse trailing characters.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast matters because isdigit is undefined for a negative char, which a byte above 127
    // can be.
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  return true;
}

// Runs `body` in a child process: its exit status, or -1 when it has not ended within
// `timeoutMs` (it is then killed). A read that waits for ever or takes all memory ends there.
int in_child(const std::function<int()>& body, int timeoutMs) {
  // The child has its own copy of memory, so a failed gtest assertion inside `body` would not be
  // seen by the parent. Bodies therefore report through their return value, of which the exit
  // status keeps the low 8 bits.
  const pid_t pid = ::fork();
  // _exit skips the exit handlers, static destructors and stdio flushing that belong to the
  // parent, and keeps the child from going on into the remaining tests.
  if (pid == 0) ::_exit(body());
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. A child ended by a signal gives
    // -1, the same answer as a timeout.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The blocking waitpid before this reaps the killed child, so no zombie stays behind.
  return -1;
}

// The names in a folder.
std::vector<std::string> names_in(const std::string& dir) {
  // The iterator gives names in no set order and leaves out "." and "..". A caller expecting more
  // than one name has to sort them before comparing.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

TEST(TimeZone, PinnedOnlyWhenUnset) {
  // An empty TZ counts as set and must stay empty; only the row with no variable at all gets the
  // default.
  const struct {
    const char* before;  // null: unset
    const char* after;
  } rows[] = {{nullptr, ":/etc/localtime"}, {"UTC0", "UTC0"}, {"", ""}};
  for (const auto& r : rows) {
    if (r.before)
      ::setenv("TZ", r.before, 1);
    else
      ::unsetenv("TZ");
    helper::pin_time_zone();
    const char* tz = std::getenv("TZ");
    // getenv returns null for an unset variable and "" for an empty one, so this check keeps the
    // two apart before the text is compared.
    ASSERT_NE(tz, nullptr) << (r.before ? r.before : "unset");
    EXPECT_STREQ(tz, r.after);
  }
  ::unsetenv("TZ");
  ::tzset();
}

// Per-frame log lines are put together in a LogText: its numbers must read exactly as the log
// stream writes a double.
TEST(LogText, NumbersReadAsTheStreamWritesThem) {
  // The reference text comes from a default ostringstream, which writes six significant digits.
  auto stream = [](double v) {
    std::ostringstream s;
    s << "a " << v << " b";
    return s.str();
  };
  auto text = [](double v) {
    helper::LogText t;
    t << "a " << v << " b";
    return std::string(t.view());
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Many values sit where six-digit formatting changes form: 0.9999995 rounds up to 1, 1e-4 stays
  // 0.0001 while 1e-5 becomes 1e-05, and 999999.5 turns into 1e+06. Zeros, infinities and NaNs
  // come with both signs.
  const std::vector<double> table = {0.0, -0.0, 1.0, -1.0, 0.1, 0.6, double(0.6f), double(0.99999949f), 0.9999995,
                                     1e-4, 1e-5, 123456.0, 999999.5, 1234567.0, 1e21, 4.0, double(1.02f),
                                     std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                     nan, -nan, std::numeric_limits<double>::denorm_min(),
                                     double(std::numeric_limits<float>::max()), double(std::numeric_limits<float>::denorm_min())};
  // Comparing texts rather than numbers lets NaN match itself and tells -0 from 0.
  for (double v : table) EXPECT_EQ(text(v), stream(v)) << v;
  // Floats of every magnitude, as the zoom lines write them (a float widened to double).
  uint32_t s = 12345u;
  // The sequence starts from a fixed seed and wraps modulo 2^32, so each run tests the same values
  // and a failure can be repeated.
  for (int k = 0; k < 200000; ++k) {
    s = s * 1664525u + 1013904223u;
    float f;
    // Copying the bits makes each 32-bit pattern a float, so exponents are spread evenly and
    // subnormals, infinities and NaNs turn up as well.
    std::memcpy(&f, &s, sizeof f);
    // ASSERT stops at the first mismatch instead of printing up to 200000 of them; the hex value
    // gives the float's bits.
    ASSERT_EQ(text(double(f)), stream(double(f))) << std::hex << s;
  }
}

TEST(LogText, LongTextIsCutAtTheCapacity) {
  helper::LogText t;
  const std::string long_text(300, 'x');
  // Once the long string has filled the buffer, later pieces are dropped without an error.
  t << long_text << 1.5 << "tail";
  EXPECT_EQ(t.view(), std::string(helper::LogText::kCapacity, 'x'));
  helper::LogText u;
  // A string is cut partway, but a number goes in whole or not at all: "123.25" needs six
  // characters and two are free. Cut digits would read as a different number.
  u << std::string(helper::LogText::kCapacity - 2, 'y') << 123.25;  // no room for the number
  EXPECT_EQ(u.view().size(), helper::LogText::kCapacity - 2);
}

TEST(Base64, Rfc4648Vectors) {
  // The lengths 0 to 6 cover each remainder modulo 3, and with it no, one and two padding
  // characters.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(encode_base64(std::string(v.first)), v.second);
    EXPECT_EQ(decode_base64(v.second), v.first);
  }
  // Every byte value, through the pointer form and back.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The explicit length carries the zero byte at the front. 256 bytes make 86 groups of three, the
  // last one padded, and 86 * 4 = 344 characters.
  const std::string enc = encode_base64(reinterpret_cast<const unsigned char*>(all.data()), all.size());
  EXPECT_EQ(enc.size(), 344u);
  EXPECT_EQ(decode_base64(enc), all);
  // These bits split into 62, 63 and 60, which reach the last two characters of the alphabet, '+'
  // and '/', and then '8' with one pad.
  const unsigned char high[] = {0xfb, 0xff};
  EXPECT_EQ(encode_base64(high, 2), "+/8=");
  EXPECT_EQ(encode_base64(high, 0), "");
}

TEST(Base64, DecodeRejectsWhatIsNotBase64) {
  // The old content shows that the output is replaced on success and cleared on failure, not left
  // as it was.
  std::string out = "stale";
  EXPECT_TRUE(try_decode_base64("Zm8", &out));  // padding may be left out
  EXPECT_EQ(out, "fo");
  // One leftover character holds 6 bits, too few for a byte, so "Z" and "Zm9vY" fail. The others
  // have whitespace, misplaced or excess padding, or the URL-safe '-' and '_'. Padding may be
  // missing altogether but not in part: "Zg=" needs two signs.
  for (const char* bad : {"Z", "Zm9vY", "Zm 9v", "Zm9v\n", "Zg=a", "Z===", "=Zg=", "Zm-_", "Zg="}) {
    out = "stale";
    EXPECT_FALSE(try_decode_base64(bad, &out)) << bad;
    EXPECT_EQ(out, "") << bad;
    // decode_base64 also answers "" for valid empty input, so a caller that must notice an error
    // needs try_decode_base64.
    EXPECT_EQ(decode_base64(bad), "") << bad;
  }
}

TEST(Split, DelimiterAndEmptyPieces) {
  using V = std::vector<std::string>;
  // Without skipping, n delimiters give n + 1 pieces, so empty text gives one empty piece; with
  // skipping it gives none. A delimiter of several characters matches only as a whole, which
  // leaves the single ':' in "b:c". An empty delimiter splits nothing.
  const struct {
    const char* text;
    const char* delim;
    bool skip;
    V pieces;
  } cases[] = {
      {"a,b,,c", ",", true, {"a", "b", "c"}},
      {"a,b,,c", ",", false, {"a", "b", "", "c"}},
      {",a,", ",", false, {"", "a", ""}},
      {",a,", ",", true, {"a"}},
      {"", ",", false, {""}},
      {"", ",", true, {}},
      {"a::b:c", "::", true, {"a", "b:c"}},
      {"abc", "", true, {"abc"}},
      {"no delimiter", ";", true, {"no delimiter"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::split(c.text, c.delim, c.skip), c.pieces) << c.text << " / " << c.delim;
  }
}

TEST(PrintSeq, SeparatorsOnlyBetweenNeighbours) {
  const std::vector<std::string> none, one{"a"}, two{"a", "b"};
  const std::vector<int> nums{1, 2, 3};
  EXPECT_EQ(helper::print_seq(none.begin(), none.end(), ", "), "");
  EXPECT_EQ(helper::print_seq(one.begin(), one.end(), ", "), "a");
  EXPECT_EQ(helper::print_seq(two.begin(), two.end(), ", "), "a, b");
  EXPECT_EQ(helper::print_seq(nums.begin(), nums.end(), "-"), "1-2-3");
}

TEST(Paths, CreateInspectRemove) {
  TempDir dir("trk_util");
  const std::string nested = dir.path() + "/a/b/c";
  EXPECT_FALSE(helper::path_exists(nested));
  EXPECT_FALSE(helper::path_exists(""));
  // None of a, b and c exists yet, so the missing parents have to be created too.
  EXPECT_TRUE(helper::path_create_directory(nested));
  EXPECT_TRUE(helper::path_is_directory(nested));
  EXPECT_TRUE(helper::path_create_directory(nested));  // already there
  const std::string file = nested + "/f.txt";
  filebuffer::write(file, "x", true);
  EXPECT_TRUE(helper::path_exists(file));
  EXPECT_FALSE(helper::path_is_directory(file));
  EXPECT_FALSE(helper::path_create_directory(file));  // a file is in the way
  EXPECT_TRUE(helper::path_remove(dir.path() + "/a"));  // a folder with its contents
  EXPECT_FALSE(helper::path_exists(file));
  // Removing a path that is not there counts as success.
  EXPECT_TRUE(helper::path_remove(dir.path() + "/never"));
  // A dangling link exists as a path and can be removed.
  const std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink("/nonexistent/target", link.c_str()), 0);
  // The check has to look at the link itself; one that followed it would find no target and answer
  // false.
  EXPECT_TRUE(helper::path_exists(link));
  EXPECT_TRUE(helper::path_remove(link));
}

TEST(FileBuffer, ReplaceAppendAndErrors) {
  TempDir dir("trk_util");
  const std::string file = dir.path() + "/data.bin";
  // The length is given because construction from a plain C string would stop at the zero byte.
  // The four bytes are 'a', 0, 'b' and 0xff.
  const std::string bytes("a\0b\xff", 4);
  filebuffer::write(file, bytes, true);
  EXPECT_EQ(filebuffer::read(file), bytes);
  // The third argument chooses the mode: true replaces the content, false appends to it.
  filebuffer::write(file, "tail", false);
  EXPECT_EQ(filebuffer::read(file), bytes + "tail");
  filebuffer::write(file, "new", true);
  EXPECT_EQ(filebuffer::read(file), "new");
  filebuffer::write(file, "", true);
  EXPECT_EQ(filebuffer::read(file), "");
  // No temporary file is left beside it.
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) count += e.is_regular_file();
  EXPECT_EQ(count, 1);
  // A try block is used instead of EXPECT_THROW because the message has to name the missing path.
  try {
    filebuffer::read(dir.path() + "/missing");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.path() + "/missing"), std::string::npos) << e.what();
  }
  // Neither mode creates missing parent folders.
  EXPECT_THROW(filebuffer::write(dir.path() + "/no/such/dir/f", "x", true), std::runtime_error);
  EXPECT_THROW(filebuffer::write(dir.path() + "/no/such/dir/f", "x", false), std::runtime_error);
  EXPECT_THROW(filebuffer::read(dir.path()), std::runtime_error);  // a folder
}

// Only a regular file of at most kMaxReadBytes is read; anything else is refused at once, with
// the file's name and the reason, before a byte is read: a FIFO without a writer does not hold
// the open, a device of endless bytes does not grow the process.
TEST(FileBuffer, ReadRefusesWhatIsNotABoundedRegularFile) {
  TempDir dir("trk_util");
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir.path() + "/large.bin";
  filebuffer::write(large, "x", true);
  ASSERT_EQ(::truncate(large.c_str(), off_t(filebuffer::kMaxReadBytes) + 1), 0);  // sparse
  const std::string limit = dir.path() + "/limit.bin";
  filebuffer::write(limit, "x", true);
  // A file of exactly the limit must still be read, so the bound is inclusive.
  ASSERT_EQ(::truncate(limit.c_str(), off_t(filebuffer::kMaxReadBytes)), 0);
  struct Row {
    std::string path;
    std::string why;  // empty: read whole
  };
  const Row rows[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {dir.path(), "not a regular file"},
      {large, std::to_string(filebuffer::kMaxReadBytes + 1) + " bytes, more than the " +
                  std::to_string(filebuffer::kMaxReadBytes)},
      {limit, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    // 0: as expected; 1: read whole though refused; 2: refused though expected whole, or a
    // message without the name and reason.
    const int rc = in_child(
        [&row] {
          try {
            const std::string bytes = filebuffer::read(row.path);
            // && binds tighter than ?:, so 0 needs both an expected success and the full byte
            // count.
            return row.why.empty() && bytes.size() == filebuffer::kMaxReadBytes ? 0 : 1;
          } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            if (row.why.empty()) return 2;
            return what.find(row.path) != std::string::npos && what.find(row.why) != std::string::npos ? 0 : 2;
          }
        },
        30000);
    EXPECT_EQ(rc, 0);
  }
}

// A replacement that cannot be written whole (here the file-size limit stands in for a full
// disk) leaves the earlier file as it was and no temporary file; a name near the folder's limit
// of 255 characters is replaced, as its temporary name does not grow with it.
TEST(FileBuffer, ReplaceLeavesNoTemporaryFileAndTakesLongNames) {
  TempDir dir("trk_util");
  const std::string file = dir.path() + "/result.bin";
  filebuffer::write(file, "earlier", true);
  const int rc = in_child(
      [&file] {
        ::signal(SIGXFSZ, SIG_IGN);
        // The soft limit of 4096 is the one enforced, so 65536 bytes cannot be written. With
        // SIGXFSZ ignored, the write fails with an error instead of killing the process. Both
        // settings are process-wide, which is why they are made in the child.
        const rlimit small{4096, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 3;
        // Repeating the failure shows that an earlier failed attempt neither blocks the next one
        // nor leaves files to pile up.
        for (int i = 0; i < 3; ++i) {
          try {
            filebuffer::write(file, std::string(65536, 'n'), true);
            return 1;
          } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find(file) == std::string::npos) return 2;
          }
        }
        return 0;
      },
      30000);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(filebuffer::read(file), "earlier");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"result.bin"});

  // A suffix added to the name would pass 255 at different sizes: 10 characters at length 246, 6
  // at 250 and a single one at 255.
  for (const size_t length : {size_t(246), size_t(250), size_t(255)}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    const std::string path = dir.path() + "/" + name;
    EXPECT_NO_THROW(filebuffer::write(path, "long", true));
    // The first write creates the file and this one replaces it, so both paths meet the long name.
    EXPECT_NO_THROW(filebuffer::write(path, "longer", true));
    EXPECT_EQ(filebuffer::read(path), "longer");
    EXPECT_TRUE(helper::path_remove(path));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"result.bin"});
}

TEST(Time, ElapsedGrowsAndStartTextHasTheAskedDigits) {
  const double a = global_elapsed_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const double b = global_elapsed_ms();
  EXPECT_GE(a, 0.0);
  // sleep_for never returns early, so no tolerance is needed below 2 ms.
  EXPECT_GE(b - a, 2.0);
  EXPECT_TRUE(is_time_text(global_inittime_str(9, false), 9)) << global_inittime_str(9, false);
  EXPECT_TRUE(is_time_text(global_inittime_str(0, true), 0)) << global_inittime_str(0, true);
  EXPECT_EQ(global_inittime_str(3, true).size(), 23u);
  // The shorter text is a prefix of the longer one, so digits are cut and not rounded: .9996 would
  // read .999.
  EXPECT_EQ(global_inittime_str(9, true).substr(0, 23), global_inittime_str(3, true));
  EXPECT_EQ(global_inittime_str(9, false), global_inittime_str(9, false));  // fixed at start
}

TEST(BoundBox, ComputeIou) {
  using B = BoundBox<float>;
  // The second row overlaps in 1 * 2 = 2 and its union is 4 + 4 - 2 = 6, hence 1/3. In the last
  // row the overlap is 0.2 * 0.2 = 0.04 and the union 0.16 + 0.16 - 0.04 = 0.28. Boxes without
  // area must give 0, where a plain 0/0 would be NaN.
  const struct {
    B a, b;
    float iou;
  } cases[] = {
      {{0, 0, 1, 1}, {0, 0, 1, 1}, 1.0f},
      {{0, 0, 2, 2}, {1, 0, 3, 2}, 1.0f / 3.0f},
      {{0, 0, 4, 4}, {1, 1, 2, 2}, 1.0f / 16.0f},
      {{0, 0, 1, 1}, {2, 2, 3, 3}, 0.0f},       // apart
      {{0, 0, 1, 1}, {1, 0, 2, 1}, 0.0f},       // sharing an edge
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0.0f},       // no area at all
      {{1, 1, 0, 0}, {0, 0, 1, 1}, 0.0f},       // inverted box
      {{0.1f, 0.2f, 0.5f, 0.6f}, {0.3f, 0.4f, 0.7f, 0.8f}, 0.04f / 0.28f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.print() + " " + c.b.print());
    EXPECT_NEAR(c.a.compute_iou(c.b), c.iou, 1e-6f);
    // Swapping the boxes must not change the result.
    EXPECT_NEAR(c.b.compute_iou(c.a), c.iou, 1e-6f);
  }
}

TEST(BoundBox, ResetVecPrintAndPoint) {
  BoundBox<float> box;
  EXPECT_EQ(box.vec(true), (std::vector<float>{0, 0, 0, 0}));
  box.reset(0.25f, 0.5f, 0.75f, 1.0f);
  EXPECT_EQ(box.vec(true), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  // With false, the last two values are width and height: 0.75 - 0.25 and 1 - 0.5. These fractions
  // are exact in binary, so == is enough.
  EXPECT_EQ(box.vec(false), (std::vector<float>{0.25f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(box.print(), "[0.25, 0.5, 0.75, 1]");
  Point<float> p(0.5f, 0.25f);
  EXPECT_EQ(p.print(), "(0.5, 0.25)");
}

TEST(BoundBox, ReserveGrowsShortSidesInsideTheFrame) {
  using B = BoundBox<float>;
  // Minimum sizes are in pixels and boxes in fractions of the frame. In the first row 64/128 = 0.5
  // and 64/256 = 0.25, placed about the centre 0.5. In the second, growing about 0.05 would give
  // -0.2 to 0.3, which is shifted to 0 to 0.5. A frame width of 0 leaves the box unchanged.
  const struct {
    B in;
    int minW, minH, frameW, frameH;
    B out;
  } cases[] = {
      {{0.4f, 0.4f, 0.6f, 0.6f}, 64, 64, 128, 256, {0.25f, 0.375f, 0.75f, 0.625f}},  // grows about centre
      {{0.0f, 0.0f, 0.1f, 0.1f}, 64, 64, 128, 128, {0.0f, 0.0f, 0.5f, 0.5f}},        // pushed inside
      {{0.9f, 0.95f, 1.0f, 1.0f}, 64, 64, 128, 128, {0.5f, 0.5f, 1.0f, 1.0f}},
      {{0.1f, 0.1f, 0.9f, 0.9f}, 64, 64, 128, 128, {0.1f, 0.1f, 0.9f, 0.9f}},        // big enough
      {{-0.2f, 0.2f, 1.3f, 0.8f}, 4, 4, 128, 128, {0.0f, 0.2f, 1.0f, 0.8f}},         // clamped
      {{0.4f, 0.4f, 0.6f, 0.6f}, 256, 256, 128, 128, {0.0f, 0.0f, 1.0f, 1.0f}},      // larger than the frame
      {{0.4f, 0.4f, 0.6f, 0.6f}, 64, 64, 0, 128, {0.4f, 0.4f, 0.6f, 0.6f}},          // no frame
  };
  for (const auto& c : cases) {
    // reserve works in place, so a copy keeps the input for the trace.
    B b = c.in;
    b.reserve(c.minW, c.minH, c.frameW, c.frameH);
    SCOPED_TRACE(c.in.print() + " -> " + b.print());
    EXPECT_NEAR(b.xmin, c.out.xmin, 1e-6f);
    EXPECT_NEAR(b.ymin, c.out.ymin, 1e-6f);
    EXPECT_NEAR(b.xmax, c.out.xmax, 1e-6f);
    EXPECT_NEAR(b.ymax, c.out.ymax, 1e-6f);
  }
}

TEST(MagnifyByScale, CornerKeptOrCentred) {
  const std::vector<float> box{0, 0, 10, 20};
  EXPECT_EQ(helper::magnify_by_scale(box, 2.0f, 0.5f, false), (std::vector<float>{0, 0, 20, 10}));
  // The centre (5, 10) stays put while the size becomes 20 by 10, giving x from -5 to 15 and y
  // from 5 to 15. Negative coordinates are not clamped.
  EXPECT_EQ(helper::magnify_by_scale(box, 2.0f, 0.5f, true), (std::vector<float>{-5, 5, 15, 15}));
  EXPECT_EQ(helper::magnify_by_scale(box, 1.0f, 1.0f, true), box);
}

TEST(MagnifyByScaleDeathTest, BoxOfAnotherLengthIsFatal) {
  // The pattern is a regular expression, hence the escapes. The number after "== 4" is the length
  // that was passed, 3 here and 0 below.
  EXPECT_DEATH(helper::magnify_by_scale(std::vector<float>{1, 2, 3}, 1.0f, 1.0f, true),
               "Check failed: box\\.size\\(\\) == 4 3");
  EXPECT_DEATH(helper::magnify_by_scale(std::vector<float>{}, 1.0f, 1.0f, false),
               "Check failed: box\\.size\\(\\) == 4 0");
}

TEST(LogFiles, PruneKeepsTheNewestOfEachSeverity) {
  TempDir dir("trk_util");
  auto touch = [&](const std::string& name, int ageSeconds) {
    const std::string p = dir.path() + "/" + name;
    filebuffer::write(p, "x", true);
    // Files written within moments of each other would have nearly equal times, so each is
    // backdated to make the order clear.
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  };
  // A higher i means both a later name and a newer file, so 4 and 5 are the newest two of each
  // severity.
  for (int i = 0; i < 6; ++i) {
    touch("svc.host.root.log.INFO.20260101-00000" + std::to_string(i) + ".1", 100 - i);
    touch("svc.host.root.log.WARNING.20260101-00000" + std::to_string(i) + ".1", 100 - i);
  }
  touch("other.host.root.log.INFO.20260101-000000.1", 500);  // another program's
  touch("svc.notes", 500);                                   // not a log file
  // Each severity has 6 files and keeps 2, so 2 * 4 = 8 are removed. The two files aged 500
  // seconds are the oldest, yet they stay because their names do not match.
  EXPECT_EQ(helper::prune_log_files(dir.path(), "svc", 2), 8);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.host.root.log.INFO.20260101-000000.1", "svc.host.root.log.INFO.20260101-000004.1",
                                            "svc.host.root.log.INFO.20260101-000005.1", "svc.host.root.log.WARNING.20260101-000004.1",
                                            "svc.host.root.log.WARNING.20260101-000005.1", "svc.notes"}));
  // A missing folder counts as nothing to prune, not as an error.
  EXPECT_EQ(helper::prune_log_files(dir.path() + "/missing", "svc", 2), 0);
}

TEST(LogFiles, GlogInitWritesCappedFilesIntoTheFolder) {
  TempDir dir("trk_util");
  const std::string logDir = dir.path() + "/logs";
  helper::glog_init("/bin/util_test", logDir, 3, 0);
  EXPECT_TRUE(helper::path_is_directory(logDir));
  EXPECT_EQ(FLAGS_max_log_size, helper::kMaxLogFileMB);
  EXPECT_EQ(FLAGS_stderrthreshold, 3);
  LOG(WARNING) << "glog_init test line";
  // glog may hold lines in a buffer, so they are flushed before the file is read.
  google::FlushLogFiles(google::GLOG_INFO);
  bool found = false;
  for (const auto& e : std::filesystem::directory_iterator(logDir)) {
    const std::string name = e.path().filename();
    // The severity in the middle of the name leaves out the other files and the short links that
    // glog makes beside its logs.
    if (name.find("util_test.") == 0 && name.find(".log.WARNING.") != std::string::npos) {
      found = filebuffer::read(e.path()).find("glog_init test line") != std::string::npos;
    }
  }
  EXPECT_TRUE(found);

  // Files rotated out earlier are pruned once another kMaxLogFileMB has been logged.
  std::vector<std::string> old;
  for (int i = 0; i < 6; ++i) {
    old.push_back(logDir + "/util_test.host.user.log.INFO.20200101-00000" + std::to_string(i) + ".1");
    filebuffer::write(old.back(), "old", true);
    // An hour's age makes these files older than the ones this run writes.
    std::filesystem::last_write_time(old.back(), std::filesystem::file_time_type::clock::now() -
                                                     std::chrono::hours(1));
  }
  const std::string line(1000, 'x');
  // For each megabyte of the limit, 1100 lines of 1000 characters make at least 1,100,000 bytes,
  // more than 1,048,576, so the limit is passed even without the line prefixes.
  for (unsigned i = 0; i < helper::kMaxLogFileMB * 1100; ++i) LOG(INFO) << line;
  int left = 0;
  for (const auto& f : old) left += helper::path_exists(f);
  // The current log file takes one of the kept places, which leaves at most kKeepLogFiles - 1 for
  // the old ones.
  EXPECT_LE(left, static_cast<int>(helper::kKeepLogFiles) - 1);
}

TEST(Flags, GflagInitParsesAndRemovesFlags) {
  // These are writable arrays because argv holds pointers to non-const char.
  char prog[] = "svc", flag[] = "--utilTestNumber=42", rest[] = "positional";
  char* args[] = {prog, flag, rest, nullptr};
  int argc = 3;
  // A separate pointer is needed because &args would be a pointer to an array, not the char***
  // that gflag_init takes.
  char** argv = args;
  helper::gflag_init("9.8.7.6", &argc, &argv);
  EXPECT_EQ(FLAGS_utilTestNumber, 42);
  // The parsed flag is gone, so argc falls from 3 to 2 and the positional argument moves up to
  // index 1. ASSERT guards the read of argv[1].
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[1], "positional");
  EXPECT_STREQ(gflags::VersionString(), "9.8.7.6");
}
