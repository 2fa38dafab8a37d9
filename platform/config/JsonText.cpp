#include "platform/config/JsonText.h"

#include <glog/logging.h>

#include <stdexcept>

#include "platform/util/filebuffer.h"

namespace {

// Line and column (both from 1) of a byte offset.
std::string line_column(const std::string& text, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

nlohmann::json parse_json_text(const std::string& text, const std::string& source) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // e.byte is one past the offending character.
    const size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    LOG(FATAL) << "malformed JSON in " << source << " at byte " << offset << " ("
               << line_column(text, offset) << "): " << e.what();
  }
  return {};
}

nlohmann::json parse_json_file(const std::string& path) {
  std::string text;
  try {
    text = filebuffer::read(path);
  } catch (const std::exception& e) {
    LOG(FATAL) << "cannot read " << path << ": " << e.what();
  }
  return parse_json_text(text, path);
}
