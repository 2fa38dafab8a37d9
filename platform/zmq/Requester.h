#pragma once
// Request/reply over ZeroMQ: the runtime's client of small command services (a command
// number and a byte string in, a byte string out), the replier that serves such commands,
// the process-wide ZeroMQ context and the worker thread that runs posted functions.
//
// Wire form: a request is a two-part message, the command as a 4-byte little-endian signed
// integer, then the data bytes; the reply is one part, the reply bytes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <zmq.hpp>

// One thread that runs posted functions in order.
class FunctionWorker {
 public:
  explicit FunctionWorker(const std::string& name);
  ~FunctionWorker();
  FunctionWorker(const FunctionWorker&) = delete;
  FunctionWorker& operator=(const FunctionWorker&) = delete;

  void post(std::function<void()> fn);

 private:
  void run();

  std::mutex _mutex;
  std::condition_variable _cond;
  std::deque<std::function<void()>> _tasks;
  bool _stop = false;
  std::shared_ptr<std::thread> _thread;
};

// The process-wide worker (thread "FunctionWorker") and ZeroMQ context, made on first use.
std::shared_ptr<FunctionWorker> singleton_FunctionWorker();
std::shared_ptr<zmq::context_t> singleton_ZmqContext();

// A request/reply client of one endpoint. invoke is serialised; a call waits at most its
// time-out for the reply. When no reply comes in time, the socket is closed and a fresh one
// connected (a REQ socket that lost its reply cannot send again), and the call gives null.
class Requester {
 public:
  // `connect`: connect to the endpoint (true) or bind it (false). `defaultTimeoutMs`: how
  // long a call with a negative time-out waits for its reply (a value below 1 means 1000).
  Requester(std::shared_ptr<FunctionWorker> worker, std::shared_ptr<zmq::context_t> context,
            const std::string& endpoint, bool connect, int defaultTimeoutMs,
            const std::string& name);
  ~Requester();
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Sends (command, data) and returns the reply; null when none came within timeoutMs
  // (negative: the default time-out).
  std::shared_ptr<std::string> invoke(int32_t command, const std::string& data, int timeoutMs);
  // As invoke, on the worker thread; `done` gets the reply (or null) there.
  void invoke_async(int32_t command, const std::string& data, int timeoutMs,
                    std::function<void(std::shared_ptr<std::string>)> done);

  const std::string& endpoint() const { return _endpoint; }
  const std::string& name() const { return _name; }
  int defaultTimeoutMs() const { return _defaultTimeoutMs; }

 private:
  void open_socket();

  std::shared_ptr<FunctionWorker> _worker;
  std::shared_ptr<zmq::context_t> _context;
  std::string _endpoint;
  bool _connect;
  int _defaultTimeoutMs;
  std::string _name;
  std::mutex _mutex;
  std::unique_ptr<zmq::socket_t> _socket;
};

// Serves commands on an endpoint from a thread of its own: every request is answered with
// the handler's result. A request that is not (4-byte command, data) gets an empty reply.
class Replier {
 public:
  using Handler = std::function<std::string(int32_t command, const std::string& data)>;

  // Binds (or, with bind false, connects) the endpoint; throws zmq::error_t when it cannot.
  Replier(std::shared_ptr<zmq::context_t> context, const std::string& endpoint, bool bind,
          Handler handler, const std::string& name);
  ~Replier();
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;

 private:
  void run();

  std::unique_ptr<zmq::socket_t> _socket;
  Handler _handler;
  std::atomic<bool> _running{true};
  std::shared_ptr<std::thread> _thread;
};
