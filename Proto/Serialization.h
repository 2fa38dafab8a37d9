#pragma once
// Blobs, the residual state and regions in their shared-data message form.
//
// Blob bytes are checked before they reach the blob: deserialize returns false, leaving the
// blob untouched, for bytes that do not parse, dimensions that are negative or beyond int,
// or an element count that differs from the product of the dimensions.

#include <complex>
#include <cstdint>
#include <deque>
#include <string>

#include "BlobBase.h"
#include "Proto.gen/DataShared.pb.h"
#include "platform/util/geometry.h"

// The state kept across a restart of the service.
struct Residual {
  bool normal_exit = false;
  int32_t horizontal_not_vertical = -1;
  int32_t width = -1;
  int32_t height = -1;
  std::deque<int32_t> roi_vec_center_as_origin;
};

std::string serialize(const BlobGeneral<float>& src);
std::string serialize(const BlobGeneral<double>& src);
std::string serialize(const BlobGeneral<int>& src);
std::string serialize(const BlobGeneral<unsigned char>& src);

bool deserialize(const std::string& bytes, BlobGeneral<float>& dst);
bool deserialize(const std::string& bytes, BlobGeneral<double>& dst);
bool deserialize(const std::string& bytes, BlobGeneral<int>& dst);
bool deserialize(const std::string& bytes, BlobGeneral<unsigned char>& dst);

std::string serialize(const Residual& src);
// Resets dst to its defaults, then fills it from the bytes; false when they do not parse
// (dst then holds the defaults).
bool deserialize(const std::string& bytes, Residual& dst);

// Appends the box's corners (xmin, ymin, xmax, ymax) to roi.
void push(datashared::RoiInfo& info, const BoundBox<float>& box);
// Appends the point's real and imaginary parts to point.
void push(datashared::RoiInfo& info, const std::complex<float>& point);

// The region type of a detection category bit (1, 2, 4, 8, 16 or 32); any other value
// ends the process.
datashared::RoiInfo_RoiType convert_roi_cate(uint64_t cate);
