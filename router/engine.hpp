#pragma once
// The router engine: route trees by method, global layers, the context pool and the serving
// entry the HTTP server calls for every request.
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/clientip.hpp"
#include "router/context.hpp"
#include "server/handler.hpp"

namespace router {

class engine final : public server::handler {
 public:
  // A bare engine: no global layers, no routes. Prints the "debug" mode warning.
  engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Appends global layers; every chain registered afterwards begins with them.
  void use(std::initializer_list<router::handler> layers);
  // Registers `handlers` for `method` and `path` (before serving only).
  void handle(std::string_view method, std::string_view path, std::initializer_list<router::handler> handlers);
  void GET(std::string_view path, std::initializer_list<router::handler> handlers) { handle("GET", path, handlers); }

  // Serves on the address from PORT (":8080" when unset or empty), or on the one address given;
  // blocks while serving and returns the failure that ended it.
  std::exception_ptr run(std::initializer_list<std::string_view> address = {});

  // The serving entry.
  void serve(server::response& w, server::request& r) override;
  // Log lines and notices of this thread's requests go out (one write) before their answers.
  void before_send() override;

  // The settings the client address is worked out from: no trusted platform header, forwarding
  // headers X-Forwarded-For then X-Real-IP, and no trusted proxies.
  const router::client_ip_settings& ip_settings() const noexcept { return ip_settings_; }
  // For tests only, before serving: replaces those settings (header names are canonicalised).
  // The service keeps the defaults and offers no way to reach this.
  void set_ip_settings_for_testing(router::client_ip_settings s) {
    s.canonicalize_names();
    ip_settings_ = std::move(s);
  }

 private:
  struct route {
    std::string path;
    handler_chain chain;
  };
  struct tree {
    std::string method;
    std::vector<route> routes;
  };
  struct lookup_result {
    const route* found = nullptr;
    bool tsr = false;  // the path differs from a route by one final slash
  };

  static lookup_result lookup(const tree& t, std::string_view path) noexcept;
  void dispatch(context& c);
  void not_found(context& c);
  void redirect_trailing_slash(context& c);
  static void redirect(context& c);
  context* take_context();
  void return_context(context* c);

  std::vector<tree> trees_;
  handler_chain global_;
  handler_chain not_found_chain_;
  router::client_ip_settings ip_settings_;
  std::uint64_t id_;
};

// The engine with the request-logging and panic-recovery layers attached.
engine& default_engine();

// Stops the process at start-up with `message` on standard error and exit status 2.
[[noreturn]] void fatal(std::string_view message);

}  // namespace router
