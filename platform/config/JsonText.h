#pragma once
// JSON parsing shared by the configuration database and the stores: malformed text is a
// fatal error naming the source and the byte position (with line and column). So is text
// nested deeper than kJsonMaxDepth arrays and objects: the values are printed and freed by
// recursion, and a file of nothing but brackets would otherwise run the stack out.

#include <nlohmann/json.hpp>
#include <string>

constexpr size_t kJsonMaxDepth = 512;

// The deepest nesting of arrays and objects in the text (brackets inside strings aside), and
// in *at the byte offset where it first goes over `limit` (the text's size when it never does).
size_t json_nesting_depth(const std::string& text, size_t limit, size_t* at);

nlohmann::json parse_json_text(const std::string& text, const std::string& source);
// Reads the file (a missing or unreadable file is fatal, naming it) and parses it.
nlohmann::json parse_json_file(const std::string& path);
