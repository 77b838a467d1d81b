// pong: answers GET /ping with {"message":"pong"}.
#include "router/engine.hpp"

int main() {
  auto pingHandler = [](router::context& c) { c.json(200, router::json::object{{"message", "pong"}}); };

  router::engine& r = router::default_engine();
  r.GET("/ping", {router::handler(pingHandler, "main.pingHandler")});
  r.run();
}
