/*
 * Both select_single forms gather the key's values through select_multi and apply the same count
 * rule; they differ only in whether the one value is returned as text or converted to T.
 */
#pragma once
// Typed configuration lookups: all values under a key turned into one string, int or bool,
// with a default, optionally demanding that the key hold exactly one value.

#include <glog/logging.h>

#include <boost/lexical_cast.hpp>
#include <string>
#include <vector>

#include "Helper.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/config/ParamCfgBase.h"

inline std::vector<std::string> ParamCfg::select_multi_local(
    const std::string& key, bool flag, const std::vector<std::string>& defaults) const {
  std::shared_ptr<DatabaseBase> database = underlying();
  // The prefix is joined with no separator, so prefix "a" and key "b" look up "ab".
  return database->select(_prefix + key, flag, defaults);
}

inline std::string ParamCfg::select_single(const std::string& key, bool exactOneValue,
                                           const std::string& defaultValue) const {
  std::vector<std::string> value = select_multi(key, false, {});
  CHECK(! (exactOneValue && value.size() != 1))
      << key << ": " << helper::print_seq(value.begin(), value.end(), ", ");
  // Without exactOneValue, several values count as none: "3" and "4" with default "7" give "7".
  if (value.size() != 1) return defaultValue;
  return value[0];
}

template <typename T>
T ParamCfg::select_single(const std::string& key, bool exactOneValue,
                          const T& defaultValue) const {
  std::vector<std::string> value = select_multi(key, false, {});
  CHECK(! (exactOneValue && value.size() != 1))
      << key << ": " << helper::print_seq(value.begin(), value.end(), ", ");
  if (value.size() != 1) return defaultValue;
  try {
    // The whole text must convert: "12" gives the int 12, but "12ms", or "true" for a bool, ends
    // the process rather than giving the default.
    return boost::lexical_cast<T>(value[0]);
  } catch (const boost::bad_lexical_cast& e) {
    LOG(FATAL) << key << " -> " << helper::print_seq(value.begin(), value.end(), ", ") << ": "
               << e.what();
  }
  return defaultValue;
}
