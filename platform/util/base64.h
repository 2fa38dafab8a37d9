#pragma once
// Base64 of RFC 4648 (standard alphabet, '=' padding).

#include <cstddef>
#include <string>

std::string encode_base64(const std::string& bytes);
std::string encode_base64(const unsigned char* bytes, std::size_t count);

// Decodes padded or unpadded Base64; returns false (out left empty) for text that is not
// Base64: a character outside the alphabet, misplaced padding or a length of 4n + 1.
bool try_decode_base64(const std::string& text, std::string* out);
// The decoded bytes; text that is not Base64 is logged as an error and gives "".
std::string decode_base64(const std::string& text);
