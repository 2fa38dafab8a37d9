#pragma once
// Shared parts of the command-line file tools: logging to stderr and the result path
// beside an input file.

#include <string>

// Logging to stderr, no colours.
void file_tool_logging(const char* argv0);

// The result file beside `path`: the file name's extension (from its last ".", when that is
// not the name's first character) replaced by `suffix`, or `suffix` appended when the name
// has none. "/data/set.2/img.jpg" + "_blur.jpg" gives "/data/set.2/img_blur.jpg".
std::string sibling_output_path(const std::string& path, const std::string& suffix);
