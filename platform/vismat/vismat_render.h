#ifndef TRK_PLATFORM_VISMAT_RENDER_H
#define TRK_PLATFORM_VISMAT_RENDER_H
/*
 * The NV12 mask render kernels of libvismat.so.1. Each composes one row band of an input
 * image over a background through a mask into an output:
 *
 *   luma    out = (in * m + bg * (255 - m)) >> 8            m = mask byte of that pixel
 *   chroma  the same for U and V of chroma row r, column pair k, with m = the mask byte of
 *           the band's luma row 2r, column 2k (the upper row, even column of the pair)
 *
 * Arguments: for the input and the background in turn the Y plane and UV plane of the
 * band's first row, Y stride, UV stride, band rows and width; the mask's plane, stride, band
 * rows and width; the same six for the output. A band of `rows` luma rows has rows / 2
 * chroma rows (rows even). Widths must be multiples of 16 for the two NEON kernels.
 *
 * The three kernels give the same bytes: _cpu plain C, _neon eight pixels a step,
 * _neon_asm sixteen pixels a step. Each writes only the output rows of its band. They need no
 * orvi_vismat_lib_init and take no lock, so several threads may run bands at once.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VISMAT_RENDER_KERNEL_ARGS                                                                      \
  const uint8_t *inY, const uint8_t *inUV, int inStrideY, int inStrideUV, int inRows, int inWidth,    \
      const uint8_t *bgY, const uint8_t *bgUV, int bgStrideY, int bgStrideUV, int bgRows, int bgWidth, \
      const uint8_t *mask, int maskStride, int maskRows, int maskWidth, uint8_t *outY, uint8_t *outUV, \
      int outStrideY, int outStrideUV, int outRows, int outWidth

void mask_render_nv12_cpu(VISMAT_RENDER_KERNEL_ARGS);
void mask_render_nv12_neon(VISMAT_RENDER_KERNEL_ARGS);
void mask_render_nv12_neon_asm(VISMAT_RENDER_KERNEL_ARGS);

typedef void (*VismatRenderKernel)(VISMAT_RENDER_KERNEL_ARGS);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* TRK_PLATFORM_VISMAT_RENDER_H */
