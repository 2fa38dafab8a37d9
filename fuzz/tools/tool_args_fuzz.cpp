// Arbitrary text at what the tool mains read from their command line: the size arguments of
// the file tools, and the model library's settings file in the configuration folder every
// tool names first (cfg_root_dir/vismat.json). A size is taken only as written (a positive
// even decimal below 65536); the library keeps only sizes it can serve (width a multiple of
// 16, height even, both 1 to 4096), one or two blur outputs and a latency of 0 or more, and a
// file it cannot use leaves the defaults, never ends the tool. The blend server's background
// file: its picture size comes from a frame header, 1 to 65535 each way, or not at all.
//
// Input: byte 0 picks the reader (bit 1 set: the background file; else bit 0: 0 a size
// argument, 1 vismat.json); the rest is the text.

#include <glog/logging.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/vismat/vismat.h"
#include "tools/common/Background.h"
#include "tools/common/FileGfBlend.h"

namespace {

const std::string& root() {
  static const std::string dir = [] {
    char d[] = "/tmp/trk_tool_args_fuzz.XXXXXX";
    if (!mkdtemp(d)) abort();
    return std::string(d);
  }();
  return dir;
}

void size(const std::string& text) {
  const int v = parse_even_size(text.c_str());
  if (v == -1) return;
  if (v <= 0 || v % 2 || v >= 65536 || std::to_string(v) != text.substr(text.find_first_not_of('0') == std::string::npos
                                                                              ? text.size() - 1
                                                                              : text.find_first_not_of('0')))
    abort();
}

void sizesSound() {
  using Dims = int (*)(int*, int*);
  const Dims dims[] = {orvi_vismat_mask_rgba_input_image_dim_required, orvi_vismat_vert_mask_rgba_input_image_dim_required,
                       orvi_vismat_mask_aaf_input_image_dim_required,  orvi_vismat_mask_rnn_input_image_dim_required,
                       orvi_vismat_mask_gf_input_image_dim_required,   orvi_vismat_vert_mask_gf_input_image_dim_required,
                       orvi_vismat_dcm_input_image_dim_required};
  for (Dims d : dims) {
    int h = 0, w = 0;
    if (d(&h, &w) != 0 || w <= 0 || h <= 0 || w % 16 || h % 2 || w > 4096 || h > 4096) abort();
  }
  VismatOutputInfo mod[2]{};
  VismatOutputInfo* pmod[2] = {&mod[0], &mod[1]};
  int num = 0;
  orvi_vismat_maskblur_rgba_output_info_query(pmod, &num);
  if (num != 1 && num != 2) abort();
}

void library(const std::string& text) {
  {
    std::ofstream f(root() + "/vismat.json", std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) abort();
  }
  if (orvi_vismat_lib_init(root().c_str()) != 0) abort();
  sizesSound();
}

void picture(const std::string& bytes) {
  const std::string path = root() + "/bg.jpg";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    if (!f) abort();
  }
  int width = -1, height = -1;
  if (jpeg_picture_size(path, &width, &height) && (width < 1 || height < 1 || width > 65535 || height > 65535))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;  // every refused value logs a line
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size_) {
  if (size_ < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size_ - 1);
  if (data[0] & 2) {
    picture(text);
  } else if (data[0] & 1) {
    library(text);
  } else if (text.find('\0') == std::string::npos) {
    size(text);
  }
  return 0;
}
