#ifndef TRK_PLATFORM_VISMAT_H
#define TRK_PLATFORM_VISMAT_H
/*
 * The vision-model library (libvismat.so.1): plain C entry points over little-endian
 * image records whose address fields are the 32-bit virtual and the 64-bit physical
 * addresses of media memory (platform/media/MmzMemory.h). This stand-in runs no neural
 * network: every output is a documented, deterministic function of the input pixels, so
 * tests can compute the expected bytes (the oracles below).
 *
 * Set-up: orvi_vismat_lib_init(cfg_root_dir) once. Before it every model entry point logs
 * an error and does nothing. The model entry points run one at a time (one mutex). They
 * return 0 when they wrote their outputs and -1 when they refused (the reason is logged);
 * a refusal writes nothing.
 *
 * Configuration: cfg_root_dir + "/vismat.json", optional; missing keys keep their defaults:
 *   { "mask_gf": { "width": 416, "height": 224 },   (any model name below, network input size;
 *                                                      widths must be multiples of 16)
 *     "maskblur_outputs": 2,                         (1 or 2, see the output query)
 *     "latency_ms": 0 }                              (sleep in every model invocation)
 * Default network sizes (width x height): 416 x 224 for mask, mask_argb, mask_rgba,
 * mask_aaf, mask_rnn, mask_gf and maskblur_rgba; 224 x 416 for the vert_ models; 320 x 192
 * for dcm.
 *
 * Planes: a plane is used only when rows x stride bytes (an NV12 UV plane: height / 2 rows)
 * lie inside one live media-memory block, found by the physical address when it is not 0
 * (the virtual address must then point at the same byte), else by the 32-bit virtual
 * address; and width <= stride (4 x width for 4-byte pixels). Otherwise the call refuses.
 *
 * Oracles. The input is sampled nearest: output pixel (x, y) of an output of W x H reads
 * input pixel (x * w / W, y * h / H) of the w x h input (integer division). Y, U, V are the
 * input's luma and the chroma pair of that pixel (UV row y / 2, bytes 2 (x / 2) and +1).
 *   mask (mask, mask_rgba family, maskblur)        byte = Y
 *   RGBA pixel (mask_rgba family)                  bytes (Y, Y, U, V)
 *   blurred RGBA pixel (maskblur)                  bytes (Y, B, U, V), B = mean of the 3 x 3
 *                                                  luma around the sample (clamped to the edge,
 *                                                  integer division by 9)
 *   mask_argb mask (4-byte input pixels p0..p3:    byte = (29 p1 + 150 p2 + 77 p3) >> 8
 *     0, B, G, R)                                  (the luma weights of B, G and R; each
 *                                                  colour byte counts differently)
 *   gf coefficient planes 0..3                     Y, 255 - Y, U, V
 *   gf raw maps (mask_gf_network_invoke): for block (bx, by) of the first output's
 *     height x width blocks, group g (0 A0, 1 A1, 2 B0, 3 B1) and pixel j (0 top-left,
 *     1 top-right, 2 bottom-left, 3 bottom-right) the int16 at index 16 (by * width + bx) +
 *     4g + j is ((Y + 64 g + 16 j + s) mod 256) * 128 + ((bx + by) mod 128), where Y samples
 *     the block and s is the number of network invocations since lib_init or the last
 *     orvi_vismat_mask_gf_reset (so value >> 7 is (Y + 64 g + 16 j + s) mod 256).
 *   ffd and dcm invoke result (484 bytes): u32 1, then 120 floats: the mean luma / 255 of
 *     the cells of a 12 x 10 grid (columns x rows) over the input, row by row.
 *   dcm update result (1060 bytes): floats cx, cy (luma-weighted centroid of the input,
 *     normalised to 0..1; 0.5 for a black input), mean luma / 255, then zeros.
 *   dcm control: reads the region (l, t, r, b) in words 0..3 and writes words 4..7: the
 *     region moved half-way toward the result's centroid, keeping its size, each value
 *     clamped to [0, 1]. The other words are not touched.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Two-plane (NV12) image: 40 bytes, passed by value. */
typedef struct VismatImageInput {
  uint32_t u32VirAddrY;  /* 0 */
  uint32_t u32VirAddrUV; /* 4 */
  uint64_t u64PhyAddrY;  /* 8 */
  uint64_t u64PhyAddrUV; /* 16 */
  uint32_t u32StrideY;   /* 24 */
  uint32_t u32StrideUV;  /* 28 */
  uint16_t u16Height;    /* 32 */
  uint16_t u16Width;     /* 34 */
  uint8_t reserved[4];   /* 36 */
} VismatImageInput;

/* One-plane image: 24 bytes. */
typedef struct VismatPlaneImage {
  uint32_t u32VirAddr; /* 0 */
  uint8_t pad[4];      /* 4 */
  uint64_t u64PhyAddr; /* 8 */
  uint32_t u32Stride;  /* 16 */
  uint16_t u16Height;  /* 20 */
  uint16_t u16Width;   /* 22 */
} VismatPlaneImage;

/* Four-plane image (guided-filter coefficients): 72 bytes. */
typedef struct VismatQuadImage {
  uint32_t u32VirAddr[4]; /* 0 */
  uint64_t u64PhyAddr[4]; /* 16 */
  uint32_t u32Stride[4];  /* 48 */
  uint16_t u16Height;     /* 64 */
  uint16_t u16Width;      /* 66 */
  uint8_t pad[4];         /* 68 */
} VismatQuadImage;

/* Output description: 40 bytes. The query fills height, width and bufferSize; the
 * caller stores the output buffer's addresses before a network call. */
typedef struct VismatOutputInfo {
  uint32_t u32Index;      /* 0: output number */
  uint32_t u32Height;     /* 4 */
  uint32_t u32Width;      /* 8 */
  uint32_t u32Channels;   /* 12 */
  uint32_t u32ElemBytes;  /* 16 */
  uint32_t bufferSize;    /* 20 */
  uint32_t u32VirAddr;    /* 24 */
  uint8_t pad[4];         /* 28 */
  uint64_t u64PhyAddr;    /* 32 */
} VismatOutputInfo;

typedef struct VismatDcmControlArgs {
  uint32_t words[27];
} VismatDcmControlArgs;

typedef struct VismatDcmResult {
  uint8_t bytes[1060];
} VismatDcmResult;

typedef struct VismatDcmControl {
  uint32_t words[16];
} VismatDcmControl;

typedef struct VismatFfdResult {
  uint8_t bytes[484];
} VismatFfdResult;

int orvi_vismat_lib_init(const char* cfg_root_dir);

/* Network input sizes; mask and mask_argb take a leading 0. */
int orvi_vismat_mask_input_image_dim_required(int zero, int* height, int* width);
int orvi_vismat_mask_argb_input_image_dim_required(int zero, int* height, int* width);
int orvi_vismat_mask_rgba_input_image_dim_required(int* height, int* width);
int orvi_vismat_vert_mask_rgba_input_image_dim_required(int* height, int* width);
int orvi_vismat_mask_aaf_input_image_dim_required(int* height, int* width);
int orvi_vismat_mask_rnn_input_image_dim_required(int* height, int* width);
int orvi_vismat_mask_gf_input_image_dim_required(int* height, int* width);
int orvi_vismat_vert_mask_gf_input_image_dim_required(int* height, int* width);
int orvi_vismat_maskblur_rgba_input_image_dim_required(int* height, int* width);
int orvi_vismat_vert_maskblur_rgba_input_image_dim_required(int* height, int* width);
int orvi_vismat_dcm_input_image_dim_required(int* height, int* width);

/* Invocations. */
int orvi_vismat_mask_gf_invoke(VismatImageInput in, int arg, VismatQuadImage* out);
int orvi_vismat_vert_mask_gf_invoke(VismatImageInput in, int arg, VismatQuadImage* out);
int orvi_vismat_mask_rgba_invoke(VismatImageInput in, int arg, VismatPlaneImage* mask, VismatPlaneImage* rgba);
int orvi_vismat_vert_mask_rgba_invoke(VismatImageInput in, int arg, VismatPlaneImage* mask,
                                      VismatPlaneImage* rgba);
int orvi_vismat_mask_aaf_invoke(VismatImageInput in, int arg, VismatPlaneImage* mask, VismatPlaneImage* rgba);
int orvi_vismat_mask_rnn_invoke(VismatImageInput in, int arg, VismatPlaneImage* mask, VismatPlaneImage* rgba);
int orvi_vismat_maskblur_rgba_invoke(VismatImageInput in, VismatPlaneImage* mask, VismatPlaneImage* rgba);
int orvi_vismat_vert_maskblur_rgba_invoke(VismatImageInput in, VismatPlaneImage* mask, VismatPlaneImage* rgba);
int orvi_vismat_mask_invoke(VismatImageInput in, int arg, int arg2, VismatPlaneImage* mask);
int orvi_vismat_mask_argb_invoke(VismatPlaneImage in, int arg, int arg2, VismatPlaneImage* mask);
int orvi_vismat_dcm_invoke(VismatImageInput in, VismatFfdResult* result);

/* Output queries: the guided-filter network has 1 output (height x width blocks of 16
 * int16, bufferSize = 32 x height x width). The blur models have 2 outputs: the mask
 * (2h x 2w bytes) and the blurred RGBA image (h/2 x w/2 pixels of 4 bytes), or only the
 * first when "maskblur_outputs" is 1. */
int orvi_vismat_mask_gf_output_info_query(VismatOutputInfo* infos[2], int* num);
int orvi_vismat_maskblur_rgba_output_info_query(VismatOutputInfo* infos[2], int* num);
int orvi_vismat_vert_maskblur_rgba_output_info_query(VismatOutputInfo* infos[2], int* num);
int orvi_vismat_mask_gf_reset(void);
int orvi_vismat_mask_gf_network_invoke(VismatImageInput in, VismatOutputInfo* infos[2]);

/* dcm tracking pair and face features. */
int orvi_vismat_dcm_set_control_args(const VismatDcmControlArgs* args);
int orvi_vismat_dcm_s_update(VismatImageInput in, VismatDcmResult* result);
int orvi_vismat_dcm_s_control(const VismatDcmResult* result, VismatDcmControl* control);
int orvi_vismat_ffd_invoke(VismatImageInput in, VismatFfdResult* result);

#ifdef __cplusplus
}  /* extern "C" */

static_assert(sizeof(VismatImageInput) == 40, "VismatImageInput is 40 bytes");
static_assert(offsetof(VismatImageInput, u64PhyAddrY) == 8, "");
static_assert(offsetof(VismatImageInput, u32StrideY) == 24, "");
static_assert(offsetof(VismatImageInput, u16Height) == 32, "");
static_assert(offsetof(VismatImageInput, u16Width) == 34, "");
static_assert(sizeof(VismatPlaneImage) == 24, "VismatPlaneImage is 24 bytes");
static_assert(offsetof(VismatPlaneImage, u64PhyAddr) == 8, "");
static_assert(offsetof(VismatPlaneImage, u32Stride) == 16, "");
static_assert(offsetof(VismatPlaneImage, u16Height) == 20, "");
static_assert(offsetof(VismatPlaneImage, u16Width) == 22, "");
static_assert(sizeof(VismatQuadImage) == 72, "VismatQuadImage is 72 bytes");
static_assert(offsetof(VismatQuadImage, u64PhyAddr) == 16, "");
static_assert(offsetof(VismatQuadImage, u32Stride) == 48, "");
static_assert(offsetof(VismatQuadImage, u16Height) == 64, "");
static_assert(offsetof(VismatQuadImage, u16Width) == 66, "");
static_assert(sizeof(VismatOutputInfo) == 40, "VismatOutputInfo is 40 bytes");
static_assert(offsetof(VismatOutputInfo, u32Height) == 4, "");
static_assert(offsetof(VismatOutputInfo, u32Width) == 8, "");
static_assert(offsetof(VismatOutputInfo, bufferSize) == 20, "");
static_assert(offsetof(VismatOutputInfo, u32VirAddr) == 24, "");
static_assert(offsetof(VismatOutputInfo, u64PhyAddr) == 32, "");
static_assert(sizeof(VismatDcmControlArgs) == 108, "");
static_assert(sizeof(VismatDcmResult) == 1060, "");
static_assert(sizeof(VismatDcmControl) == 64, "");
static_assert(sizeof(VismatFfdResult) == 484, "");
#endif

#endif /* TRK_PLATFORM_VISMAT_H */
