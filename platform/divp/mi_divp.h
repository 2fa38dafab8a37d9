#pragma once
// The SoC's DIVP scaler (MI DIVP): stretches a window of one buffer in media memory into
// another, addressed by physical addresses. Pixel formats: 1 (4 bytes a pixel, the bytes
// scaled independently; one plane) and 11 (NV12: the Y plane at address 0 with stride 0,
// the interleaved UV plane at address 1 with stride 1). Scaling is bilinear (libyuv).
//
// MI_DIVP_StretchBuf refuses, writing nothing, when a buffer does not lie inside one live
// media-memory block (rows x stride; NV12 UV: half the rows), a size is zero, a stride is
// shorter than a row, the crop window is empty or reaches outside the source, an NV12
// size or crop value is odd, the formats differ or a format is unknown.
//
// Channels: Create -> SetOutputPortAttr -> Start -> Stop -> Destroy, in that order; a call
// out of order (or on a channel that does not exist) returns MI_DIVP_ERR_NOT_PERM or
// MI_DIVP_ERR_UNEXIST and changes nothing. StretchBuf needs no channel.

#include <cstdint>

typedef int32_t MI_S32;
typedef uint32_t MI_U32;
typedef uint16_t MI_U16;
typedef uint64_t MI_PHY;
typedef MI_U32 MI_DIVP_CHN;

#define MI_SUCCESS 0
#define MI_DIVP_ERR_ILLEGAL_PARAM ((MI_S32)0xA0088003)
#define MI_DIVP_ERR_NULL_PTR ((MI_S32)0xA0088006)
#define MI_DIVP_ERR_BUSY ((MI_S32)0xA0088008)
#define MI_DIVP_ERR_NOT_PERM ((MI_S32)0xA0088009)
#define MI_DIVP_ERR_UNEXIST ((MI_S32)0xA008800A)
#define MI_DIVP_ERR_NOT_SUPPORT ((MI_S32)0xA008800C)

typedef enum {
  E_MI_SYS_PIXEL_FRAME_ARGB8888 = 1,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
} MI_SYS_PixelFormat_e;

typedef struct {
  MI_U16 u16X;
  MI_U16 u16Y;
  MI_U16 u16Width;
  MI_U16 u16Height;
} MI_SYS_WindowRect_t;

typedef struct {
  MI_U32 ePixelFormat;
  MI_U32 u32Width;
  MI_U32 u32Height;
  MI_U32 u32Stride[3];
  MI_PHY u64PhyAddr[3];
} MI_DIVP_DirectBuf_t;

typedef struct {
  MI_U32 u32MaxWidth;
  MI_U32 u32MaxHeight;
  MI_SYS_WindowRect_t stCropRect;
} MI_DIVP_ChnAttr_t;

// Width, height, pixel format, compression mode.
typedef struct {
  MI_U32 u32Width;
  MI_U32 u32Height;
  MI_U32 ePixelFormat;
  MI_U32 eCompMode;
} MI_DIVP_OutputPortAttr_t;

static_assert(sizeof(MI_DIVP_OutputPortAttr_t) == 16, "four words");

MI_S32 MI_DIVP_CreateChn(MI_DIVP_CHN chn, const MI_DIVP_ChnAttr_t* attr);
MI_S32 MI_DIVP_SetOutputPortAttr(MI_DIVP_CHN chn, const MI_DIVP_OutputPortAttr_t* attr);
MI_S32 MI_DIVP_StartChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_StopChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_DestroyChn(MI_DIVP_CHN chn);
MI_S32 MI_DIVP_StretchBuf(const MI_DIVP_DirectBuf_t* src, const MI_SYS_WindowRect_t* crop,
                          const MI_DIVP_DirectBuf_t* dst);
