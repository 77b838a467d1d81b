#pragma once
// The one interface the server calls for every request it does not answer by itself.
#include "server/request.hpp"
#include "server/response.hpp"

namespace server {

class handler {
 public:
  virtual ~handler() = default;
  // Answers `r` through `w`; runs on the connection's own thread, one request at a time.
  virtual void serve(response& w, request& r) = 0;
  // Called on a connection's thread right before answers go to the socket and before the
  // connection waits on its client: output the handler has held back must go out now.
  virtual void before_send() {}
};

}  // namespace server
