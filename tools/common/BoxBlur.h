#pragma once
// Box blur through integral images (summed-area tables), as mt_blur_bench runs it.
//
// Integral image: I[y][x] = sum of the source elements of rows 0..y and columns 0..x, one
// 32-bit entry per element, `width` entries a row; source rows are `step` bytes apart. The
// sums are kept in unsigned 32-bit arithmetic, so a plane of any size gives exact window sums
// (differences of entries wrap back); below 8,421,504 elements of 255 the stored bits equal
// the signed sums.
//
// The four builders give the same table for the same source:
//   integ_image_impl_cpu_v0         corner recurrence
//   integ_image_impl_cpu_v1         running row sum plus the row above (width < 1: nothing)
//   integ_image_impl_cpu_v2         running column sums (a buffer allocated per call)
//   integ_image_impl_stride_cpu_v1  one component of interleaved chroma: width / 2 elements
//                                   a row, element k at byte 2k (width < 2: nothing)

#include <cstdint>
#include <string>

void integ_image_impl_cpu_v0(const uint8_t* src, int* integral, int width, int step, int height);
void integ_image_impl_cpu_v1(const uint8_t* src, int* integral, int width, int step, int height);
void integ_image_impl_cpu_v2(const uint8_t* src, int* integral, int width, int step, int height);
void integ_image_impl_stride_cpu_v1(const uint8_t* src, int* integral, int width, int step, int height);

// One plane of h rows and w elements blurred with radius r. For row y and column x:
//   top = y <= r ? 0 : y - r;  bottom = y < h - r - 1 ? y + r : h - 1   (left, right alike)
//   value = (I[bottom][right] - I[top][right] - I[bottom][left] + I[top][left])
//           / ((right - left) x (bottom - top))
// i.e. the mean of rows top + 1..bottom and columns left + 1..right, truncated. A window with
// no rows or no columns (a plane of one row or column) keeps the pixel's own value.
// Source element (y, x) is src[y x srcStep + x x pitch]; the value goes to
// dst[y x dstStep + x x pitch] (pitch 1 for luma, 2 for one component of interleaved chroma).
//
// The window means are exact: a float multiply by the divisor's reciprocal where that is
// provably exact (divisors up to 16384), a division above.
void box_blur_plane(const int* integral, int w, int h, int r, const uint8_t* src, int srcStep, uint8_t* dst,
                    int dstStep, int pitch);

// Both components of interleaved chroma at once (U from integU into the even bytes, V from
// integV into the odd ones): the same values as box_blur_plane on each with pitch 2.
void box_blur_chroma(const int* integU, const int* integV, int w, int h, int r, const uint8_t* uv, int srcStep,
                     uint8_t* dstUV, int dstStep);

// The plain scalar forms the vector code is held to: the integral of n elements a row, element
// k of a row at src[k x pitch] (integ_image_impl_cpu_v1 is pitch 1, n = width;
// integ_image_impl_stride_cpu_v1 is pitch 2, n = width / 2), and the blur with one division
// per pixel.
void box_blur_integral_reference(const uint8_t* src, int* integral, int n, int step, int height, int pitch);
void box_blur_plane_reference(const int* integral, int w, int h, int r, const uint8_t* src, int srcStep,
                              uint8_t* dst, int dstStep, int pitch);

// One run of the benchmark on an NV12 picture of W x H (both even) with rows `stride` bytes
// apart: the three integrals (Y radius 19, U and V radius 9) into the given tables
// (W x H and (W / 2) x (H / 2) entries), then the blur into the output picture.
struct BoxBlurNv12 {
  int* integY;
  int* integU;
  int* integV;
};
void box_blur_integrals(const uint8_t* y, const uint8_t* uv, int stride, int W, int H, const BoxBlurNv12& tables);
void box_blur_planes(const uint8_t* y, const uint8_t* uv, int stride, int W, int H, const BoxBlurNv12& tables,
                     uint8_t* outY, uint8_t* outUV, int outStride);

constexpr int kBlurRadiusY = 19;
constexpr int kBlurRadiusUV = 9;
