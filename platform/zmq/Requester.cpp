/*
 * Carries commands over ZeroMQ request/reply sockets, with a client side, a serving side and a
 * worker thread for asynchronous calls. A call goes from invoke_async through the worker's queue
 * to invoke, which sends the two parts and polls for the answer; run() on the other side decodes
 * them, calls the handler and sends its result. The client's mutex covers each whole exchange,
 * because a REQ socket must alternate send and receive. After a failed exchange the client
 * replaces its socket, so the next call starts from a clean state.
 */
#include "platform/zmq/Requester.h"

#include <glog/logging.h>

#include <cstring>
#include <vector>

#include "platform/runtime/ThreadPtr.h"

namespace {

std::string encode_command(int32_t command) {
  uint8_t b[4];
  const uint32_t u = static_cast<uint32_t>(command);
  // Shifting the unsigned value gives the same bytes on every host: 258 becomes 2, 1, 0, 0 and -2
  // becomes FE FF FF FF.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(u >> (8 * i));
  return std::string(reinterpret_cast<const char*>(b), 4);
}

bool decode_command(const zmq::message_t& msg, int32_t* command) {
  // On a wrong size *command is left untouched, so the result must be checked before it is used.
  if (msg.size() != 4) return false;
  const uint8_t* b = static_cast<const uint8_t*>(msg.data());
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= uint32_t(b[i]) << (8 * i);
  *command = static_cast<int32_t>(u);
  return true;
}

}  // namespace

// ---- FunctionWorker ----

FunctionWorker::FunctionWorker(const std::string& name) {
  // Started in the constructor body, when the mutex, condition and queue that run() uses at once
  // already exist.
  _thread = produce_ThreadPtr([this] { run(); }, name);
}

FunctionWorker::~FunctionWorker() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    // Set under the mutex, so the change cannot fall between the worker's test of the condition
    // and its wait, which would lose the wake-up.
    _stop = true;
  }
  _cond.notify_all();
  if (_thread && _thread->joinable()) _thread->join();
}

void FunctionWorker::post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _tasks.push_back(std::move(fn));
  }
  _cond.notify_one();
}

void FunctionWorker::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _cond.wait(lock, [this] { return _stop || !_tasks.empty(); });
      // An empty queue here means _stop is set. Tasks still queued at destruction are therefore
      // run before the join returns.
      if (_tasks.empty()) return;
      fn = std::move(_tasks.front());
      _tasks.pop_front();
    }
    // Called without the lock, so a task may post further tasks and other threads can post while
    // it runs.
    fn();
  }
}

std::shared_ptr<FunctionWorker> singleton_FunctionWorker() {
  static std::shared_ptr<FunctionWorker> worker = std::make_shared<FunctionWorker>("FunctionWorker");
  return worker;
}

std::shared_ptr<zmq::context_t> singleton_ZmqContext() {
  static std::shared_ptr<zmq::context_t> context = std::make_shared<zmq::context_t>(1);
  return context;
}

// ---- Requester ----

Requester::Requester(std::shared_ptr<FunctionWorker> worker, std::shared_ptr<zmq::context_t> context,
                     const std::string& endpoint, bool connect, int defaultTimeoutMs,
                     const std::string& name)
    : _worker(std::move(worker)),
      _context(std::move(context)),
      _endpoint(endpoint),
      _connect(connect),
      _defaultTimeoutMs(defaultTimeoutMs >= 1 ? defaultTimeoutMs : 1000),
      _name(name) {
  std::lock_guard<std::mutex> lock(_mutex);
  open_socket();
}

Requester::~Requester() {
  // Waits for a call in progress before the socket is closed.
  std::lock_guard<std::mutex> lock(_mutex);
  _socket.reset();
}

// Caller holds _mutex. A socket that cannot be set up is logged and left null: every call
// then reports no reply and tries again.
void Requester::open_socket() {
  // The old socket goes first: in bind mode it would still hold the endpoint the new one needs.
  _socket.reset();
  try {
    auto s = std::make_unique<zmq::socket_t>(*_context, zmq::socket_type::req);
    // With linger 0, closing drops unsent messages instead of holding up the end of the context.
    s->set(zmq::sockopt::linger, 0);
    // Bounds a send that has no peer to take it. The default time-out applies here even when a
    // call brings its own.
    s->set(zmq::sockopt::sndtimeo, _defaultTimeoutMs);
    if (_connect) {
      s->connect(_endpoint);
    } else {
      s->bind(_endpoint);
    }
    // Stored only after connect or bind succeeded, so a non-null _socket is always set up.
    _socket = std::move(s);
  } catch (const zmq::error_t& e) {
    LOG(ERROR) << "Requester " << _name << ": cannot open " << _endpoint << ": " << e.what();
  }
}

std::shared_ptr<std::string> Requester::invoke(int32_t command, const std::string& data,
                                               int timeoutMs) {
  // Zero is kept as given and means one poll without waiting; -1 takes the default.
  const int timeout = timeoutMs < 0 ? _defaultTimeoutMs : timeoutMs;
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_socket) open_socket();
  if (!_socket) return nullptr;
  try {
    const std::string cmd = encode_command(command);
    if (!_socket->send(zmq::buffer(cmd), zmq::send_flags::sndmore) ||
        !_socket->send(zmq::buffer(data), zmq::send_flags::none)) {
      LOG(ERROR) << "Requester " << _name << ": cannot send command " << command << " to "
                 << _endpoint;
      open_socket();
      return nullptr;
    }
    zmq::pollitem_t item{static_cast<void*>(*_socket), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, std::chrono::milliseconds(timeout)) <= 0 ||
        (item.revents & ZMQ_POLLIN) == 0) {
      LOG(ERROR) << "Requester " << _name << ": no reply to command " << command << " from "
                 << _endpoint << " within " << timeout << " ms";
      open_socket();
      return nullptr;
    }
    // The reply is one part; further parts, if a peer sends them, are appended.
    auto reply = std::make_shared<std::string>();
    bool more = true;
    while (more) {
      zmq::message_t part;
      // ZeroMQ delivers a multi-part message as a whole, so once the poll reports input the
      // remaining parts are there and no wait is needed.
      if (!_socket->recv(part, zmq::recv_flags::dontwait)) {
        open_socket();
        return nullptr;
      }
      reply->append(static_cast<const char*>(part.data()), part.size());
      more = part.more();
    }
    // May be an empty string, which is a valid answer and differs from null.
    return reply;
  } catch (const zmq::error_t& e) {
    LOG(ERROR) << "Requester " << _name << ": command " << command << " on " << _endpoint
               << " failed: " << e.what();
    open_socket();
    return nullptr;
  }
}

void Requester::invoke_async(int32_t command, const std::string& data, int timeoutMs,
                             std::function<void(std::shared_ptr<std::string>)> done) {
  // The task holds a bare this, so the Requester must outlive it; command, data and callback are
  // copied. An empty done is allowed.
  _worker->post([this, command, data, timeoutMs, done] {
    auto reply = invoke(command, data, timeoutMs);
    if (done) done(reply);
  });
}

// ---- Replier ----

Replier::Replier(std::shared_ptr<zmq::context_t> context, const std::string& endpoint, bool bind,
                 Handler handler, const std::string& name)
    : _handler(std::move(handler)) {
  _socket = std::make_unique<zmq::socket_t>(*context, zmq::socket_type::rep);
  _socket->set(zmq::sockopt::linger, 0);
  if (bind) {
    _socket->bind(endpoint);
  } else {
    _socket->connect(endpoint);
  }
  // Last step: if bind or connect throws, no thread has been started. From here on run() alone
  // uses the socket.
  _thread = produce_ThreadPtr([this] { run(); }, name);
}

Replier::~Replier() {
  // run() sees this after its current poll of at most 20 ms, or after the handler it is in
  // returns.
  _running = false;
  if (_thread && _thread->joinable()) _thread->join();
}

void Replier::run() {
  while (_running) {
    zmq::pollitem_t item{static_cast<void*>(*_socket), 0, ZMQ_POLLIN, 0};
    try {
      if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0) continue;
      std::vector<zmq::message_t> parts;
      bool more = true;
      while (more) {
        zmq::message_t part;
        if (!_socket->recv(part, zmq::recv_flags::none)) break;
        more = part.more();
        parts.push_back(std::move(part));
      }
      std::string reply;
      int32_t command = 0;
      if (parts.size() == 2 && decode_command(parts[0], &command)) {
        reply = _handler(command, parts[1].to_string());
      } else {
        LOG(ERROR) << "Replier: malformed request of " << parts.size() << " parts";
      }
      // Sent for malformed requests too, as a REP socket must answer before it can receive again.
      _socket->send(zmq::buffer(reply), zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
      LOG(ERROR) << "Replier: " << e.what();
    }
  }
}
