/*
 * Opens one configuration for the process and passes its lookups on to a database. init_ParamCfg()
 * picks a back-end from the path, lets it build the database and stores the result in a ParamCfg;
 * singleton_ParamCfg() hands that object out and must come after it. One mutex covers both the
 * check and the opening, so when two threads race to open, one wins and the other gets the
 * warning.
 */
#include "platform/config/ParamCfgBase.h"

#include <glog/logging.h>

#include <mutex>

namespace {

std::mutex& cfg_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<ParamCfg>& cfg_instance() {
  static std::shared_ptr<ParamCfg> cfg;
  return cfg;
}

}  // namespace

ParamCfg::ParamCfg(std::shared_ptr<DatabaseBase> database, std::string prefix)
    : _database(std::move(database)), _prefix(std::move(prefix)) {
  CHECK(_database != nullptr) << "ParamCfg needs a database";
}

ParamCfg::~ParamCfg() = default;

std::shared_ptr<DatabaseBase> ParamCfg::underlying() const { return _database; }

std::vector<std::string> ParamCfg::select_multi(const std::string& key, bool flag,
                                                const std::vector<std::string>& defaults) const {
  // The two texts are joined as they stand, so a prefix must bring its own slash: "A/" and "b"
  // give "A/b".
  return _database->select(_prefix + key, flag, defaults);
}

void init_ParamCfg(const std::string& path, bool encrypted, int keySlot) {
  (void)keySlot;
  std::lock_guard<std::mutex> lock(cfg_mutex());
  if (cfg_instance()) {
    LOG(WARNING) << "configuration already open (" << cfg_instance()->underlying()->describe()
                 << "); " << path << " ignored";
    return;
  }
  // "<backend>:<rest>" names the back-end; otherwise the extension does.
  std::string backend, rest = path;
  const size_t colon = path.find(':');
  // A colon counts only behind a registered name; otherwise it is taken as part of the file path
  // and the extension decides.
  if (colon != std::string::npos && find_DatabaseProducer(path.substr(0, colon))) {
    backend = path.substr(0, colon);
    rest = path.substr(colon + 1);
  } else {
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    // A dot in a directory name is no extension: "conf.d/base" leaves the back-end name empty.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      backend = path.substr(dot + 1);
    }
  }
  refuse_encrypted_file(rest, encrypted);
  DatabaseProducer producer = find_DatabaseProducer(backend);
  CHECK(producer) << "no configuration back-end registered for \"" << backend << "\" (" << path
                  << ")";
  // The producer runs with cfg_mutex() held, so it must not call init_ParamCfg() or
  // singleton_ParamCfg().
  cfg_instance() = std::make_shared<ParamCfg>(producer(rest));
}

std::shared_ptr<ParamCfg> singleton_ParamCfg() {
  std::lock_guard<std::mutex> lock(cfg_mutex());
  CHECK(cfg_instance() != nullptr) << "configuration used before init_ParamCfg opened it";
  return cfg_instance();
}
