#pragma once
// Lookup of an enumeration of the runtime's enumeration store by its type name
// ("TASKFUNC", "RESOURCE", "TARGETUPDATER"). A type the store does not hold ends the process.

#include <glog/logging.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/config/EnumStore.h"

inline std::shared_ptr<EnumBase> fetch_EnumBase(const std::string& type) {
  std::shared_ptr<EnumStore> store = singleton_EnumStore();
  const auto& _mapType2EnumBase = store->_mapType2EnumBase;
  CHECK(_mapType2EnumBase.find(type) != _mapType2EnumBase.end()) << type;
  return _mapType2EnumBase.find(type)->second;
}

// The name of id in enumeration `type` (EnumBase::convert).
inline std::string enum_convert(const std::string& type, uint64_t id) {
  return fetch_EnumBase(type)->convert(id);
}

// The printable text of id in enumeration `type` (EnumBase::print).
inline std::string enum_print(const std::string& type, uint64_t id) {
  return fetch_EnumBase(type)->print(id);
}
