#pragma once
// The camera client: the service's side of the camera (device 1 of the packet link).
//
// It sends the camera its requests and pushes the zoom ratio to device 5; it handles the
// camera's replies and keeps the latest camera status and zoom status, each under its own
// recursive mutex; it answers the camera's own requests (status update, factory reset and
// three more); and its thread "Camera" polls the camera every 100 ms. The factory reset runs
// on a thread of its own, "CameraReset", made at the first one: it waits for the settings
// store (its lock, which every change takes, and a persistent write under way), and the
// camera's later packets (its replies to the zoom requests among them) must not wait behind
// it on the camera's connection.
//
// Readers copy a record under its mutex and release it before acting:
//
//   CameraStatus s;
//   { std::lock_guard<std::recursive_mutex> lk(cam->statusMutex); s = cam->cameraStatus; }
//
// or use the copies getCameraStatus() and getZoomStatus().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Buffer.h"
#include "Device/CameraStru.h"
#include "Device/OrviProto.h"
#include "platform/link/OrviProtoHeader.h"
#include "platform/log/LogRate.h"

class Camera {
 public:
  // What a test changes. The service's come from the wiring place (Mix/Wiring.cpp) through
  // ProcessOptions<Camera::Options>.
  struct Options {
    // Milliseconds on a steady clock, for the zoom de-duplication (steady clock when empty).
    std::function<double()> nowMs;
    // Start the thread "Camera"; a test leaves it off and calls threadPass() itself.
    bool startThread = true;
    // The sleep of setToRotationTypeBlock (sleep_ms when empty).
    std::function<void(int)> sleepMs;
    // What the camera's factory-reset request does once accepted (the tracking facade's
    // factory reset in the service); empty: nothing beyond the reply.
    std::function<void()> factoryReset;
  };

  // The single camera client, created on first use (thread-safe).
  static Camera* Instance();
  // The same, but the first caller's options replace the wired ones (a harness that drives
  // the process's client); later callers' options are ignored.
  static Camera* Instance(const Options& options);

  // Builds a client and registers its handlers. The service's one client comes from
  // Instance(); tests build their own, one at a time.
  Camera();
  explicit Camera(Options options);
  // Stops and joins the thread and removes the handlers.
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Plain requests.
  void startRecord();
  void stopRecord();
  void snapshot(int value);
  void setMirrorAndFlip(bool mirror, bool flip);
  void setRotation(int rotation);
  void indicateHandpose(int first, int second);
  void pushFrameStatus(const SDKDisplayStatus& status, int device);
  void pushZoomStatus(const CameraZoomStatus& status, int device);
  void notify_error(int code);
  void fetchCameraStatus();
  void fetchHybridRatio();
  void fetchCurrStep();
  void setHybridZoomRatioInternal(int speed, int ratio1000);

  // Hybrid zoom to a ratio, clamped to 1.0 .. the zoom record's maximum; the same request
  // again within 100 ms is dropped unless forced or a stop came between. A ratio that is not
  // finite is refused.
  void setHybridZoomRatio(int speed, float ratio, bool force);
  void setHybridZoomRatioDelegate(int speed, int ratio1000, bool force);
  void setZoomRatio(int speed, float ratio, bool force);
  // Stop the hybrid zoom; a second stop within 100 ms with no zoom between is dropped unless forced.
  void stopHybridZoom(bool force);
  void stopZoom(bool force);

  // Sets the camera's rotation and waits until its status shows it: 0 on success, -1 after
  // the last try. Waits without bound while no status has arrived.
  int32_t setToRotationTypeBlock(int mode);

  // One pass of the thread "Camera" without its sleep.
  void threadPass();

  // Copies of the records, each taken under its mutex.
  CameraStatus getCameraStatus() const;
  CameraZoomStatus getZoomStatus() const;
  // True once a status other than the waiting mark (stream status 0xAA) has arrived.
  bool hasStatus() const;
  // The (set, id) keys of the handlers this client registered.
  const std::vector<std::pair<int, int>>& handlerKeys() const { return _registrations.keys(); }

  std::atomic<bool> running{true};
  std::shared_ptr<std::thread> cameraThread;
  CameraStatus cameraStatus;
  mutable std::recursive_mutex statusMutex;
  CameraZoomStatus zoomStatus;
  mutable std::recursive_mutex zoomMutex;
  std::atomic<bool> zoomStopSent{false};
  std::atomic<int32_t> lastZoomSpeed{0};
  std::atomic<int32_t> lastZoomRatio{1000};

 private:
  struct HandlerEntry {
    int set;
    int id;
    const char* name;
    void (Camera::*serve)(const OrviProtoHeader&, const std::shared_ptr<Buffer>&);  // null: a plain reply
  };
  static const std::vector<HandlerEntry>& handlerTable();
  void registerHandlers();
  void threadBody();
  double nowMs() const;

  // Replies to our requests.
  bool acceptReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p, const char* name);
  void onZoomStepReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);
  void onHybridRatioReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);
  void onCameraStatusReply(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);
  // Requests from the camera.
  void onSet1Request(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);
  void onStatusUpdate(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);
  void onSlipEvent(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);
  void onQueryClips(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);
  void onResetFactory(const OrviProtoHeader& h, const std::shared_ptr<Buffer>& p);

  void storeStatus(const CameraStatus& status, int configuredFps);
  void resetLoop();

  Options _options;

  // Thread "Camera" pass state (that thread, or a test's threadPass(), alone).
  int32_t _zoomPushPasses = 0;
  int32_t _lastPushedTenths = 0;
  int32_t _statusPasses = 0;

  // Zoom and stop de-duplication: checked and updated under one mutex, shared by every caller.
  std::mutex _dedupMutex;
  bool _zoomSentBefore = false;
  double _zoomSentAtMs = 0.0;
  bool _stopSentBefore = false;
  double _stopSentAtMs = 0.0;

  // "ShareDataCamera/fps", read once by each status handler on its first use.
  std::once_flag _replyFpsOnce, _updateFpsOnce;
  int _replyFps = 0, _updateFps = 0;

  // Senders of the camera's ids other than the camera, logged once each.
  orvi::SenderCheck _senders;

  // The factory reset's thread: a request that comes while a reset waits joins it; one that
  // comes while a reset runs brings one more after it. Each is answered when its reset has
  // ended; at most kMaxResetReplies wait for that, a request past them is answered at once
  // (the reset it joins is due all the same).
  static constexpr size_t kMaxResetReplies = 64;
  std::mutex _resetMutex;
  std::condition_variable _resetWake;
  std::vector<OrviProtoHeader> _resetReplies;
  bool _resetDue = false;
  bool _resetStop = false;
  std::thread _resetThread;
  std::shared_ptr<LogRateGroup> _resetLines = std::make_shared<LogRateGroup>("camera client: ");

  // The handlers this client registered (removed by the destructor, before anything above).
  orvi::HandlerRegistrations _registrations;
};

// The frame gap for a camera frame rate: fps / configured (integer division), at least 1;
// a configured rate of 0 or less gives 1.
int cameraFrameGap(int fps, int configuredFps);
