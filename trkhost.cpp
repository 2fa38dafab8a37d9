// trkhost: the on-device AI service. Brings the foundation up in a fixed order (time zone, flags,
// logging, scheduling, global paths, configuration, enumeration and parameter stores,
// settings store, log server, packet link, network details and store), creates the objects
// that answer the other devices, then runs the re-identification task on a synthetic image
// for as long as the process lives.
//
// Stopping: SIGINT and SIGTERM are blocked before any thread starts and taken by the thread
// "StopSignals" (platform/runtime/StopSignals.h); one that was ignored when the service was
// started stays ignored. On the first it logs the counts of the private server's clients'
// lines still being left out (platform/log/LogRate.h), writes a settings change that is still
// waiting for the persistent copy (under the store's lock, which it then keeps), logs one line
// and ends the process by the same signal, with its default action, tearing nothing else
// down; a second one ends the process at once, even while that write waits on the medium. Any
// other end (SIGKILL, a failed fatal check) is as abrupt as ever.

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "Device/AIStatus.h"
#include "Device/AIVersion.h"
#include "Device/Camera.h"
#include "Device/Gimbal.h"
#include "EnumStore.h"
#include "Factories.h"
#include "Mix/Wiring.h"
#include "ParamCfg.h"
#include "Proto/UsetPB.h"
#include "Server/AIPrivateServer.h"
#include "TaskFunc/ReIdRunLoop.h"
#include "TaskFunc/TaskFuncReId.h"
#include "platform/config/Database.h"
#include "platform/config/EnumStore.h"
#include "platform/config/GlobalPathCfg.h"
#include "platform/config/ParamStore.h"
#include "platform/frame/DetectionFeed.h"
#include "platform/link/Transceiver.h"
#include "platform/log/LogRate.h"
#include "platform/log/LogServer.h"
#include "platform/net/IdleTime.h"
#include "platform/media/ImageBase.h"
#include "platform/nn/Network.h"
#include "platform/runtime/StopSignals.h"
#include "platform/runtime/ThreadPtr.h"
#include "platform/util/helper.h"
#include "platform/util/time.h"

DEFINE_string(glogLogDir, "", "the log dir of glog");
DEFINE_string(glogStderrThreshold, "FATAL", "threshold of logs sent to stderr in addition to log files");
DEFINE_int32(interval, 5, "seconds of two run_once, negative means run only once");
DEFINE_string(autoTestOpt, "",
              "auto-test option. empty: normally run; SimulateCamera: simulate camera + auto select. ");
DEFINE_string(binaryRootPath, "", "the binary root path of trksvc");
DEFINE_string(userdataRootPath, "", "the user data root path of trksvc");

namespace {

// The runtime's key slot of the configuration file (used only by encrypted files).
constexpr int kConfigKeySlot = 1;

std::string cut_one_trailing_slash(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// On the first stop signal: writes what the settings store still owes its persistent copy
// and ends the process by the signal, after the counts of the lines the bus's peers and the
// private server's clients caused that are still being left out (`peerLines`, filled as each
// listens). A second stop signal ends it at once, even while a write has stalled on the medium
// (the atomic rename keeps the file whole).
void stopOnSignal(const StopSignals& stopSignals, std::shared_ptr<UsetPB> store,
                  std::shared_ptr<LogRunsAtStop> peerLines) {
  stopSignals.startThread([store, peerLines](int sig) {
    peerLines->endRuns();
    store->writePendingThen([sig](bool pending, bool written) {
      LOG(WARNING) << "Stopping on " << (sig == SIGINT ? "SIGINT" : "SIGTERM") << ": "
                   << (!pending ? "no settings change pending"
                       : written ? "pending settings written"
                                 : "pending settings could not be written");
      google::FlushLogFiles(google::GLOG_INFO);
      StopSignals::endBy(sig);  // with the store's lock held: no change is taken after this
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask: only the thread
  // "StopSignals" takes them. A stop signal ignored by whoever started us stays ignored.
  const StopSignals stopSignals = StopSignals::blockAtStart();
  helper::pin_time_zone();
  helper::gflag_init(toVersionString(), &argc, &argv);

  const std::unordered_map<std::string, int> mapDesc2Type{
      {"INFO", 0}, {"WARNING", 1}, {"ERROR", 2}, {"FATAL", 3}};
  const auto it = mapDesc2Type.find(FLAGS_glogStderrThreshold);
  CHECK(it != mapDesc2Type.end()) << FLAGS_glogStderrThreshold;
  helper::glog_init(std::string(argv[0]), FLAGS_glogLogDir, it->second, 0);

  LOG(WARNING) << global_inittime_str(9, false);

  {
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_OTHER);
    const int ec = sched_setscheduler(getpid(), SCHED_OTHER, &param);
    CHECK(ec == 0) << "sched_setscheduler failed: " << ec;
  }

  LOG(WARNING) << "Config Global Path";
  std::string binaryRoot = FLAGS_binaryRootPath;
  std::string userdataRoot = FLAGS_userdataRootPath;
  CHECK(not binaryRoot.empty());
  CHECK(not userdataRoot.empty());
  binaryRoot = cut_one_trailing_slash(binaryRoot);
  userdataRoot = cut_one_trailing_slash(userdataRoot);
  GlobalPathCfg::set(0, binaryRoot);
  GlobalPathCfg::set(1, userdataRoot);
  LOG(WARNING) << "Binary path: " << binaryRoot;
  LOG(WARNING) << "Userdata path: " << userdataRoot;

  LOG(WARNING) << "ParamCfg Config";
  register_DatabaseProducer("jsonmem", produce_DatabaseJsonMem);
  register_DatabaseProducer("json", produce_DatabaseJson);
  std::string cfgfile = GlobalPathCfg::get(0) + "/config/common/default.json";
  if (!helper::path_exists(cfgfile)) {
    LOG(WARNING) << "cannot find " << cfgfile;
    cfgfile = GlobalPathCfg::get(0) + "/config/common/default.ep";
    CHECK(helper::path_exists(cfgfile)) << "cannot find " << cfgfile;
  }
  LOG(WARNING) << "loading configure file from " << cfgfile;
  init_ParamCfg(cfgfile, !ends_with(cfgfile, ".json"), kConfigKeySlot);
  LOG(WARNING) << "ParamCfg init successfully.";

  LOG(WARNING) << "Load Enum Configuration";
  {
    const auto cfg = singleton_ParamCfg();
    const std::string file = GlobalPathCfg::get(0) + "/" + cfg->select_single("EnumFile/relativePath", true, std::string());
    CHECK(helper::path_exists(file));
    const bool encrypt = cfg->select_single<bool>("EnumFile/encrypt", true, false);
    const int secretId = cfg->select_single<int>("EnumFile/secret_id", true, 0);
    singleton_EnumStore(file, encrypt, secretId);
  }
  LOG(WARNING) << "Load Enum Successfully.";

  LOG(WARNING) << "Load ParamStore";
  {
    const auto cfg = singleton_ParamCfg();
    const std::string prefix = std::string("paramStore") + "Horizontal";
    const std::string file =
        GlobalPathCfg::get(0) + "/" + cfg->select_single(prefix + "/relativePath", true, std::string());
    const bool encrypt = cfg->select_single<bool>(prefix + "/encrypt", true, false);
    const int secretId = cfg->select_single<int>(prefix + "/secret_id", true, 0);
    singleton_ParamStore(file, encrypt, secretId);
  }
  LOG(WARNING) << "Load ParamStore Successfully.";

  LOG(WARNING) << "Load UsetPB";
  singleton_UsetPB();
  LOG(WARNING) << "Load UsetPB Successfully.";
  // A stop signal that came before this waited for it.
  const auto peerLines = std::make_shared<LogRunsAtStop>();
  stopOnSignal(stopSignals, singleton_UsetPB(), peerLines);

  LOG(WARNING) << "Init LogServer";
  init_LogServer();
  LOG(WARNING) << "Init LogServer Successfully.";

  LOG(WARNING) << "Init Transceiver";
  Transceiver::Instance()->setOnCB();
  {
    Transceiver* link = Transceiver::Instance();
    const auto cfg = singleton_ParamCfg();
    const bool latency = cfg->select_single<bool>("LogOptions/showCommLatency", true, false);
    const bool detail = cfg->select_single<bool>("LogOptions/showCommDetail", true, false);
    link->set_log_options(latency, detail);
    link->setVersion(2);
  }
  for (const auto& group : Transceiver::Instance()->logRates()) peerLines->add(group);
  LOG(WARNING) << "Init Transceiver Successfully.";

  LOG(WARNING) << "Collect NetworkDetail";
  singleton_NetworkDetail(true);
  LOG(WARNING) << "Collect NetworkDetail Successfully.";

  LOG(WARNING) << "Init Network";
  singleton_NetworkStore();
  LOG(WARNING) << "Init Network Successfully.";

  LOG(WARNING) << "TRKSVC Initialized Successfully.";

  // ---- The objects that answer the other devices ------------------------------------
  // On the board a caller outside this program creates the service's singletons on first
  // use; here nothing else would, so they are created in this one place, after the
  // foundation is up and before the loop, connected to one another by the wiring place.
  // Each lives until the process ends.
  wiring::install();
  Camera::Instance();    // the camera client: its 23 handlers and the thread "Camera" polling every 100 ms
  Gimbal::Instance();    // the gimbal client: its 18 handlers, the threads "Gimbal" and "GimbalInitReset"
  AIStatus::Instance();  // the hub: applies the settings, registers its handlers, pushes its status every 2 s
  AIPrivateServer::startFromConfig();  // the push switch's command, then the private feature server
  if (const auto& server = singleton_AIPrivateServer()->tcpServer()) peerLines->add(server->logRates());
  // Person detections from another process (a test or devsim --detect), for as long as the
  // process lives; a path that is not absolute is under the user-data root.
  static DetectionFeed detectionFeed([] {
    std::string path = singleton_ParamCfg()->select_single("Detections/socketPath", false, std::string("run/detect.sock"));
    return path.empty() || path[0] == '/' ? path : GlobalPathCfg::get(GlobalPathCfg::kUserdataRoot) + "/" + path;
  }());
  detectionFeed.start();
  // What the listeners may hold against the descriptor limit (README: "Running the service").
  {
    rlimit files{};
    const bool known = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY;
    LOG(WARNING) << "Descriptor limit " << (known ? std::to_string(files.rlim_cur) : std::string("unlimited"))
                 << "; connections at most: private server " << AIPrivateServer::kMaxConnections << ", device bus "
                 << kBusMaxPeers << ", detection feed " << kDetectionMaxConnections
                 << " (a connection idle " << kConnectionIdleMs / 1000 << " s gives its slot to a newcomer)";
  }
  // -------------------------------------------------------------------------------------

  const std::shared_ptr<ImageBase> image = produce_mmz_ImageYuv420sp(128, 256, nullptr);
  const std::shared_ptr<TaskFuncReId> task = produce_TaskFuncSpecific<TaskFuncReId>(
      kTaskFuncReId, std::string(__FILE__) + ":" + std::to_string(__LINE__) + ":main");
  ReIdRunLoop loop(task, image);
  loop.run();
}
