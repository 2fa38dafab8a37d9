#pragma once
// Socket errors as the TCP framework reports them to sessions.

#include <exception>
#include <string>

enum ErrCode {
  Err_success = 0,  // no error
  Err_eof,          // the peer closed the connection
  Err_timeout,      // a time-out: no byte of a send taken for the send time-out, a frame stalled
  Err_refused,      // the connection was refused
  Err_shutdown,     // closed by this side (shutdown, send queue full)
  Err_other,        // any other socket error
};

class SockException : public std::exception {
 public:
  SockException(ErrCode code = Err_success, std::string msg = std::string(), int customCode = 0)
      : _code(code), _custom(customCode), _msg(std::move(msg)) {}
  const char* what() const noexcept override { return _msg.c_str(); }
  ErrCode getErrCode() const { return _code; }
  int getCustomCode() const { return _custom; }
  explicit operator bool() const { return _code != Err_success; }

 private:
  ErrCode _code;
  int _custom;
  std::string _msg;
};

// The text of the last socket error of the calling thread (errno), "" when there was none.
// netErr is accepted for compatibility: every error here is a socket error.
std::string get_uv_errmsg(bool netErr = true);
// Records an error text for get_uv_errmsg on the calling thread.
void set_uv_errmsg(const std::string& text);
