#pragma once
// The tracking facade: the free functions through which the other subsystems reach target
// tracking and framing control.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Proto/Serialization.h"
#include "UserInfo/TargetProperty.h"

namespace commif {

// ---- target registry ----

// Drops every target / one target / each target of the list, in list order.
void clear();
void clear(unsigned id);
void clear(const std::vector<unsigned>& ids);

// Every registered target's records, keyed by position (oldest first); the block form waits
// (no time-out) until at least one target is registered.
std::map<int, TargetProperty> fetch_targetprop(unsigned long long updater);
std::map<int, TargetProperty> fetch_targetprop_block(unsigned long long updater);

// Offers one record to its target (named by prop.id): true when the registry stored it.
bool update_bodyroi(const TargetProperty& prop);
bool update_alive(const TargetProperty& prop);
bool update_reid(const TargetProperty& prop);
bool update_face(const TargetProperty& prop);
// The single form for every entry in key order; the number of records stored.
int update_bodyroi(const std::map<int, TargetProperty>& props);
int update_alive(const std::map<int, TargetProperty>& props);
int update_reid(const std::map<int, TargetProperty>& props);
int update_face(const std::map<int, TargetProperty>& props);

// The number of registered targets; ends the process when the registry's views disagree.
size_t target_num();

// ---- selection status ----

bool is_selecting();
// Blocks (no time-out) until the selection's busy flag equals b.
void is_selecting_block(bool b);

// ---- residual state, kept across a restart by the residual service ----
//
// The service listens at the configuration value "Residual/endpoint" (default
// "ipc:///log/residualafterreset"). Each exchange waits at most 1000 ms for the reply; a
// failed exchange (no reply, a non-empty reply to a store, a reply that does not parse) is
// logged as an error: residual_set then returns having stored nothing, residual_get returns
// the default record. The residual lock is recursive: a thread holding residual_guard() may
// call residual_set and residual_get.

using ResidualLock = std::unique_lock<std::recursive_mutex>;
std::unique_ptr<ResidualLock> residual_guard();
void residual_set(const Residual& r);
std::shared_ptr<Residual> residual_get();
// The endpoint used when the configuration names none.
extern const char* const kResidualDefaultEndpoint;

// Back to factory settings, on the caller's thread, in this order: the persistent user
// settings are deleted and the defaults loaded; the hub applies them again and marks the
// service ready; the gimbal client takes its presets from them.
void factory_reset();

// ---- user database vocabulary ----
namespace userinfo {

enum ErrorCode : int {
  SUCCESS = 0,
  NAME_INVALID = 100,
  NAME_NOT_IN_DB = 101,
  NAME_ALREADY_IN_DB = 102,
  PHOTO_NOT_JPEG = 103,
  NO_SIMILAR_FACE = 104,
  SIMILAR_FACE_EXISTS = 105,
  PHOTO_JPEG_UNPARSABLE = 106,
  PHOTO_ASPECT_OUT_OF_RANGE = 107,
  PHOTO_SIZE_OUT_OF_RANGE = 108,
  PHOTO_NO_FACE = 109,
  PHOTO_MULTIPLE_FACES = 110,
  PHOTO_FACE_NOT_ALIGNED = 111,
  USER_MODE_WRONG = 112,
  FILE_UNREADABLE = 113,
  JSON_UNPARSABLE = 114,
  JSON_BAD_FORMAT = 115,
  JSON_MISSING_DATA = 116,
  GENERAL_ERROR = 117,
};

// The message of a code; "UnknownErrorCode(<value>)" for a value without one.
std::string print(ErrorCode code);
// The folder prefixes of the database's JSON and JPEG files ("userDatabase/jsonDirPrefix",
// "userDatabase/jpegDirPrefix"), read once; a missing key ends the process.
std::string jsonDirPrefix();
std::string jpegDirPrefix();

}  // namespace userinfo
}  // namespace commif
