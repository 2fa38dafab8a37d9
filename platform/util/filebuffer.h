#pragma once
// Whole-file reads and writes. Failures throw std::runtime_error naming the file.

#include <string>

namespace filebuffer {

// The file's bytes.
std::string read(const std::string& path);

// With `replace` the file is replaced whole: the bytes go to a temporary file beside it,
// which is then renamed over the path, so a reader never sees half a file. Without it the
// bytes are appended.
void write(const std::string& path, const std::string& bytes, bool replace);

}  // namespace filebuffer
