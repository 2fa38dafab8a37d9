#pragma once
// The configuration: a database handle and a key prefix. The typed lookups
// (select_single, select_multi_local) live in the header library: include "ParamCfg.h".

#include <memory>
#include <string>
#include <vector>

#include "platform/config/Database.h"

class ParamCfg {
 public:
  explicit ParamCfg(std::shared_ptr<DatabaseBase> database, std::string prefix = std::string());
  virtual ~ParamCfg();

  // A copy of the database handle.
  virtual std::shared_ptr<DatabaseBase> underlying() const;

  // The database's multi-value select on prefix + key.
  virtual std::vector<std::string> select_multi(const std::string& key, bool flag,
                                                const std::vector<std::string>& defaults) const;

  const std::string& prefix() const { return _prefix; }

  // Header library (ParamCfg.h).
  std::vector<std::string> select_multi_local(const std::string& key, bool flag,
                                              const std::vector<std::string>& defaults) const;
  std::string select_single(const std::string& key, bool exactOneValue,
                            const std::string& defaultValue) const;
  template <typename T>
  T select_single(const std::string& key, bool exactOneValue, const T& defaultValue) const;

 protected:
  std::shared_ptr<DatabaseBase> _database;
  std::string _prefix;
};

// Opens the configuration database once; later calls are ignored with a warning.
// The back-end is chosen by the path: "<backend>:<rest>" names a registered back-end
// explicitly (e.g. "jsonmem:{...}"), otherwise the file's extension does ("x.json" ->
// "json"). Encrypted files (`encrypted` true, or a ".ep" file) are not supported by this
// runtime: a fatal error names the file. `keySlot` is accepted and unused.
void init_ParamCfg(const std::string& path, bool encrypted, int keySlot);

// The configuration opened by init_ParamCfg; fatal when it was never opened.
std::shared_ptr<ParamCfg> singleton_ParamCfg();

