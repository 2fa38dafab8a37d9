#pragma once
// The camera's records and CameraUtil, the stateless codec of the camera (device 1, command
// set 3): the 32-byte status record, the zoom record, the 791-byte display record, the
// working-mode predicates, the field of view of a zoom ratio and every request the service
// sends to the camera.
//
// Wire records are packed, size-checked and copied with memcpy; multi-byte fields are
// little-endian on the wire (the targets are little-endian, so the packed records are read
// and written unchanged).

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Buffer.h"
#include "Device/OrviProto.h"

#pragma pack(push, 1)

// The camera's status record, copied unchanged from the wire.
struct CameraStatus {
  uint8_t streamStatus;  // 0xAA in the camera client until the first status arrives
  uint8_t mainWorkMode;  // 1 video, 0 snapshot
  uint8_t record;
  uint8_t status3;
  uint16_t fps;
  uint16_t width;
  uint16_t height;
  uint16_t zoomStep;
  uint8_t mirror;
  uint8_t flip;
  uint8_t rotation;
  uint8_t delayTime;
  uint8_t subWorkMode;
  int32_t ticks;
  uint8_t outDoor;
  uint32_t iso;
  uint8_t reserved[6];
};
static_assert(sizeof(CameraStatus) == 32, "CameraStatus must be 32 bytes");

// The camera client's zoom record.
struct CameraZoomStatus {
  int32_t zoomStep = 0;
  float reservedRatio1 = 1.0f;
  float reservedRatio2 = 1.0f;
  float ratioRange = 4.0f;  // the largest hybrid zoom ratio
  float ratio = 1.0f;       // the current hybrid zoom ratio
};
static_assert(sizeof(CameraZoomStatus) == 20, "CameraZoomStatus must be 20 bytes");

// Parts of the display record. Their producer (the caller of Camera::pushFrameStatus) and the
// receiving device give the bytes their meaning; this side only copies them.
struct CaptureScoreArgs {
  uint8_t bytes[9];
};
static_assert(sizeof(CaptureScoreArgs) == 9, "CaptureScoreArgs must be 9 bytes");

struct SDKTarget {
  uint8_t box[16];
  uint16_t value;
  uint8_t flag;
};
static_assert(sizeof(SDKTarget) == 19, "SDKTarget must be 19 bytes");

struct SDKBBox {
  uint8_t box[16];   // the short form
  uint8_t extra[4];  // with box: the full form (20 bytes)
  uint8_t tail[9];   // sent in its own slots for the second box list
};
static_assert(sizeof(SDKBBox) == 29, "SDKBBox must be 29 bytes");

#pragma pack(pop)

// The display status; the numbers in the names are the fields' positions in the record.
struct SDKDisplayStatus {
  uint8_t lead = 0;
  uint8_t word64[8] = {};
  uint8_t byte9 = 0;
  uint8_t byte10 = 0;
  uint16_t half11 = 0;
  uint8_t byte13 = 0;
  CaptureScoreArgs captureScore = {};
  uint32_t word23 = 0;
  uint32_t word27 = 0;
  std::vector<SDKTarget> targets;
  std::vector<SDKBBox> boxesA;
  std::vector<SDKBBox> boxesB;
  std::vector<SDKBBox> boxesC;
};

constexpr uint32_t kCameraStatusSize = 32;
constexpr uint32_t kDisplayRecordSize = 791;

// Camera command ids (command set 3 unless noted).
namespace camcmd {
enum : uint16_t {
  PUSH_CURRENT_RATIO = 0x7A,
  STATUS_UPDATE = 0xB1,
  NOTIFY_SLIP_EVENT = 0xB2,
  QUERY_CLIPS = 0xB3,
  RESET_FACTORY = 0xB4,
  SET_ZOOM_SPD = 0xC0,
  SET_ROTATION = 0xC1,
  SET_MIRROR_FLIP = 0xC2,
  START_REC = 0xC3,
  STOP_REC = 0xC4,
  SNAPSHOT = 0xC5,
  FETCH_ZMSTEP = 0xC6,
  SET_ZOOM_SPDTIME = 0xC7,
  SET_ZOOM_RELSTEPS = 0xC8,
  SET_ZOOM_ABSSTEPS = 0xC9,
  STOP_ZOOM = 0xCB,
  INDICATE_HP = 0xCC,
  PUSH_FRAME_STATUS = 0xCD,
  FETCH_CAMSTATUS = 0xCE,
  NOTIFY_ERROR = 0xCF,
  SET_HYBRID_ZOOM_RATIO = 0xD0,
  GET_HYBRID_ZOOM_RATIO = 0xD1,
  STOP_HYBRID_ZOOM = 0xD2,
  CAMERA_SET1_REQUEST = 0x1E0,  // command set 1
};
}  // namespace camcmd

class CameraUtil {
 public:
  // Copies the 32 bytes at offset when the buffer holds exactly offset + 32 bytes; a missing
  // buffer, a negative offset or any other size gives false and leaves out untouched.
  static bool ParseFromString(const std::shared_ptr<Buffer>& buf, int offset, CameraStatus* out);
  static std::shared_ptr<Buffer> SerializeAsString(const CameraStatus& status);

  static bool isVideo(const CameraStatus& s);
  static bool isSnap(const CameraStatus& s);
  static bool isNormalVideo(const CameraStatus& s);
  static bool isSlowMotionVideo(const CameraStatus& s);
  static bool isLoopVideo(const CameraStatus& s);
  static bool isTimeLapseVideo(const CameraStatus& s);
  static bool isSingleSnap(const CameraStatus& s);
  static bool isContinousSnap(const CameraStatus& s);
  static bool isBurstSnap(const CameraStatus& s);

  // Horizontal and vertical field of view in degrees at a hybrid zoom ratio.
  static std::pair<float, float> getFovByRatio(float ratio);

  static std::string print(const CameraStatus& s);

  // Requests to the camera (device 1) and the two notices with a destination argument.
  static OrviPacket getPacket4SetZmspd(int speed);
  static OrviPacket getPacket4SetCameraRotMode(int rotation);
  static OrviPacket getPacket4SetCameraMirrorFlip(bool mirror, bool flip);
  static OrviPacket getPacket4StartRecord();
  static OrviPacket getPacket4StopRecord();
  static OrviPacket getPacket4Snapshot(int value);
  static OrviPacket getPacket4FetchZmStep();
  static OrviPacket getPacket4SetZmspdTime(int speed, int time);
  static OrviPacket getPacket4SetZmAbsSteps(int first, int second);
  static OrviPacket getPacket4StopZoom();
  static OrviPacket getPacket4IndicateHandpose(int first, int second);
  static OrviPacket getPacket4UpdateSDKStatus(const SDKDisplayStatus& status, int destination);
  static OrviPacket getPacket4FetchCameraStatus();
  static OrviPacket getPacket4NotifyError(int value);
  static OrviPacket getPacket4SetHybridZoomRatio(int speed, int ratioX1000);
  static OrviPacket getPacket4GetHybridZoomRatio();
  static OrviPacket getPacket4StopHybridZoom();
  static OrviPacket getPacket4PushZoomRatio(float ratio, int destination);

  // The value a zoom ratio push carries: ratio x 10 in single precision, to the nearest whole
  // number (halves away from zero), cut to 16 bits.
  static uint16_t pushedRatioTenths(float ratio);
};

std::shared_ptr<Buffer> Serialize(const SDKDisplayStatus& status);
std::shared_ptr<Buffer> Serialize(const SDKTarget& target);
std::shared_ptr<Buffer> Serialize(const SDKBBox& box, bool full);
std::shared_ptr<Buffer> Serialize(const CaptureScoreArgs& args);
