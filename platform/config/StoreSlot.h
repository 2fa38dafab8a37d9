#pragma once
// A process-wide store loaded once from a file: the first load wins, later loads of another
// file are logged and ignored; before any load, readers get an empty store of their own.

#include <glog/logging.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/config/Database.h"
#include "platform/config/ParamCfgBase.h"

template <typename Store>
class StoreSlot {
 public:
  explicit StoreSlot(std::string what) : _what(std::move(what)) {}

  // Loads with `loader(file)` unless a store is already there. An encrypted file is refused.
  std::shared_ptr<Store> load(const std::string& file, bool encrypt,
                              const std::function<std::shared_ptr<Store>(const std::string&)>& loader) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_store) {
      if (file != _file) LOG(ERROR) << _what << " already loaded from " << _file << "; " << file << " ignored";
      return _store;
    }
    refuse_encrypted_file(file, encrypt);
    _store = loader(file);
    _file = file;
    return _store;
  }

  // The loaded store, or null before any load.
  std::shared_ptr<Store> get() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _store;
  }

 private:
  const std::string _what;
  mutable std::mutex _mutex;
  std::shared_ptr<Store> _store;
  std::string _file;
};
