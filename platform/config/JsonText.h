#pragma once
// JSON parsing shared by the configuration database and the stores: malformed text is a
// fatal error naming the source and the byte position (with line and column).

#include <nlohmann/json.hpp>
#include <string>

nlohmann::json parse_json_text(const std::string& text, const std::string& source);
// Reads the file (a missing or unreadable file is fatal, naming it) and parses it.
nlohmann::json parse_json_file(const std::string& path);
