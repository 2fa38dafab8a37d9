#pragma once
// Shared parts of the command-line file tools: logging to stderr, the check that no argument
// is a flag (shared with the frame servers' mains), the result path beside an input file, and
// the media pool's room checked before a tool makes its buffers (running out of media memory
// is fatal).

#include <cstddef>
#include <string>

// Logging to stderr, no colours.
void file_tool_logging(const char* argv0);

// True, after the line "unknown option <arg>; usage: <program> <usage>", when an argument
// after the program's name begins with "-" and no digit follows it. The file tools and frame
// servers take no flags, only folders, files and sizes, so such an argument is a mistyped
// option (--help, --bogus, -h), never a value to act on; the caller ends with exit status 2.
// A negative number ("-2") is a value, refused by the size's own check.
bool hasUnknownFlag(int argc, char** argv, const char* usage);

// The result file beside `path`: the file name's extension (from its last ".", when that is
// not the name's first character) replaced by `suffix`, or `suffix` appended when the name
// has none. "/data/set.2/img.jpg" + "_blur.jpg" gives "/data/set.2/img_blur.jpg".
std::string sibling_output_path(const std::string& path, const std::string& suffix);

// True when `bytes` of media memory are free for the buffers of a width x height picture;
// else logs "the buffers of <width> x <height> (<bytes> bytes) do not fit the media pool
// (<free> bytes free)" and returns false.
bool media_pool_fits(int width, int height, size_t bytes);
