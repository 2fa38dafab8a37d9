/*
 * Converts between raw bytes and Base64 text. Encoding packs three bytes at a time into 24 bits
 * and cuts them into four 6-bit alphabet indices; decoding shifts the indices back into an
 * accumulator and takes a byte out as soon as eight bits are there. decode_base64 adds only
 * logging to try_decode_base64, so both accept the same text.
 */
#include "platform/util/base64.h"

#include <glog/logging.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encode_base64(const unsigned char* bytes, std::size_t count) {
  std::string out;
  out.reserve((count + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two left-over bytes fill the high end of the 24 bits: 4D 61 gives the indices 19, 22
  // and 4, so "TWE=".
  if (count - i == 1) {
    const unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (count - i == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string encode_base64(const std::string& bytes) {
  return encode_base64(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool try_decode_base64(const std::string& text, std::string* out) {
  out->clear();
  std::size_t len = text.size();
  // Padding is stripped only where it completes a multiple of four; any other '=' stays in the
  // text and sextet refuses it.
  if (len % 4 == 0 && len >= 1 && text[len - 1] == '=') {
    --len;
    if (text[len - 1] == '=') --len;
  }
  if (len % 4 == 1) return false;
  std::string result;
  result.reserve(len / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const int v = sextet(static_cast<unsigned char>(text[i]));
    if (v < 0) return false;
    // Bits already output fall off the top; only the low `bits` bits still count. "TWE" carries 18
    // bits: two bytes, and the last 2 bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  *out = std::move(result);
  return true;
}

std::string decode_base64(const std::string& text) {
  std::string out;
  if (!try_decode_base64(text, &out)) {
    LOG(ERROR) << "not Base64 text (" << text.size() << " characters)";
  }
  return out;
}
