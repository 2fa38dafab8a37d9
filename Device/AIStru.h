#pragma once
// Records shared between the device clients and the hub.
//
// Gimbal records: GimbalStatus (46 bytes in memory and as serialised for the hub's peers,
// filled from the gimbal's 26-byte wire record), GimbalVersion (64 bytes, as on the wire)
// and GimbalPreSet (a stored pose with a zoom ratio and a name).

#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct GimbalStatus {
  float roll_d;       // roll angle, degrees
  float pitch_d;      // pitch angle
  float yaw_d;        // yaw angle
  float roll_v;       // roll speed, degrees per second
  float pitch_v;      // pitch speed
  float yaw_v;        // yaw speed
  float roll_ref;     // roll reference value
  uint8_t lock;       // lock state as reported
  uint8_t baseStatus; // mounting; 1 means the gimbal hangs upside down
  uint8_t view;       // 0 horizontal, 1 vertical; 0xFF before the first status
  uint8_t calibrate;  // calibration state
  uint8_t sysState;   // system state
  int8_t rollBiasH;   // roll bias, horizontal mode
  int8_t rollBiasV;   // roll bias, vertical mode
  uint8_t status21;   // copied, not interpreted
  uint8_t status22;   // copied, not interpreted
  uint8_t yawRange;   // yaw range setting, 0 to 5
  uint8_t errFlag1;   // error flags
  uint8_t errFlag2;
  uint8_t reserved[6];

  // A record before any status arrived: all zero except view = 0xFF.
  static GimbalStatus fresh() {
    GimbalStatus s{};
    s.view = 0xFF;
    return s;
  }
  // Whether a status has been stored: a parsed status has view 0 or 1.
  bool received() const { return view != 0xFF; }
};

struct GimbalVersion {
  uint8_t mainVersion[4];
  uint8_t escRollVersion[4];
  uint8_t escPitchVersion[4];
  uint8_t escYawVersion[4];
  uint8_t mainSeqID[12];
  uint8_t escRollSeqID[12];
  uint8_t escPitchSeqID[12];
  uint8_t escYawSeqID[12];
};
#pragma pack(pop)

static_assert(sizeof(GimbalStatus) == 46, "GimbalStatus must be 46 bytes");
static_assert(sizeof(GimbalVersion) == 64, "GimbalVersion must be 64 bytes");

// Size of the gimbal's status record on the wire.
constexpr int kGimbalWireStatusSize = 26;

// A stored gimbal pose. The default (where an id has no preset) leaves every axis alone.
struct GimbalPreSet {
  float roll = 1000.0f;
  float pitch = 1000.0f;
  float yaw = 1000.0f;
  float ratio = 1.0f;
  std::string name;
};
