/*
 * Parses JSON from a file or a string and ends the process with the source name and position when
 * that fails. A file is read whole into memory and then goes the same way as a string: first a
 * scan of the bracket depth, then the real parse if the depth is within the limit.
 */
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

size_t json_nesting_depth(const std::string& text, size_t limit, size_t* at) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  *at = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        // While *at holds the text size the limit has not been crossed, so the first crossing is
        // the one kept: with limit 1, "[[[" gives 1.
        if (deepest > limit && *at == text.size()) *at = i;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket with nothing open is left for the parser to report; counting it would
      // wrap the unsigned depth.
      --depth;
    }
  }
  return deepest;
}

nlohmann::json parse_json_text(const std::string& text, const std::string& source) {
  size_t at = 0;
  if (json_nesting_depth(text, kJsonMaxDepth, &at) > kJsonMaxDepth) {
    LOG(FATAL) << "malformed JSON in " << source << " at byte " << at << " (" << line_column(text, at)
               << "): nested deeper than " << kJsonMaxDepth;
  }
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
