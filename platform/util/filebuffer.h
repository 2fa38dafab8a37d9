#pragma once
// Whole-file reads and writes. Failures throw std::runtime_error naming the file.

#include <cstddef>
#include <string>

namespace filebuffer {

// The largest file read: the size of the media pool, which no picture or raw frame a tool
// loads can exceed.
constexpr size_t kMaxReadBytes = size_t(256) << 20;

// The file's bytes. Only a regular file of at most kMaxReadBytes is read: anything else (a
// folder, a FIFO, a device such as /dev/zero) is refused before a byte is read, and opening
// it does not wait for a writer.
std::string read(const std::string& path);

// With `replace` the file is replaced whole: the bytes go to a temporary file beside it (a
// short name of its own, so any name that fits the folder can be saved), which is then renamed
// over the path, so a reader never sees half a file; on any failure the temporary file is
// removed and the path keeps what it held. Without it the bytes are appended.
void write(const std::string& path, const std::string& bytes, bool replace);

// A temporary name in the folder of `path`: the folder, then ".tmp.<pid>.<n>" (at most 26
// characters of name), with n counted per process.
std::string temporaryPathBeside(const std::string& path);

}  // namespace filebuffer
