#include "router/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "router/logger.hpp"
#include "router/mode.hpp"
#include "router/output.hpp"
#include "router/path.hpp"
#include "router/recovery.hpp"
#include "server/errors.hpp"
#include "server/notice.hpp"
#include "server/server.hpp"

namespace router {

namespace {

constexpr std::string_view not_found_text = "404 page not found";
constexpr std::string_view plain_text = "text/plain";
constexpr std::string_view html_text = "text/html; charset=utf-8";
constexpr std::size_t max_handlers = 62;

std::atomic<std::uint64_t> g_engine_ids{1};

// Joins the base path "/" and a relative path as a route's full path.
std::string full_route_path(std::string_view relative);

handler_chain combine(const handler_chain& global, std::initializer_list<router::handler> handlers) {
  if (global.size() + handlers.size() > max_handlers) fatal("too many handlers");
  handler_chain chain(global);
  chain.insert(chain.end(), handlers.begin(), handlers.end());
  return chain;
}

}  // namespace

void fatal(std::string_view message) {
  std::string text = "panic: ";
  text += message;
  text += '\n';
  server::write_all(2, text);
  std::_Exit(2);
}

namespace {

// Lexical path cleaning for route registration: runs of slashes become one, "." and ".."
// resolved, rooted.
std::string clean_route(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

std::string full_route_path(std::string_view relative) {
  if (relative.empty()) return "/";
  std::string joined = "/";
  joined += relative;
  std::string out = clean_route(joined);
  if (relative.back() == '/' && out.back() != '/') out += '/';
  return out;
}

}  // namespace

engine::engine() : id_(g_engine_ids.fetch_add(1)) {
  debug_print(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport PONG_MODE=release\n"
      " - using code:\trouter::set_mode(router::mode::release)\n\n");
}

void engine::use(std::initializer_list<router::handler> layers) {
  if (global_.size() + layers.size() > max_handlers) fatal("too many handlers");
  global_.insert(global_.end(), layers.begin(), layers.end());
  not_found_chain_ = combine(global_, {});
}

void engine::handle(std::string_view method, std::string_view relative,
                    std::initializer_list<router::handler> handlers) {
  std::string path = full_route_path(relative);
  handler_chain chain = combine(global_, handlers);
  if (path.empty() || path[0] != '/') fatal("path must begin with '/'");
  if (method.empty()) fatal("HTTP method can not be empty");
  if (chain.empty()) fatal("there must be at least one handler");
  debug_print("%-6s %-25s --> %s (%d handlers)",
              {method, std::string_view(path), std::string_view(chain.back().name),
               static_cast<std::int64_t>(chain.size())});
  auto t = std::find_if(trees_.begin(), trees_.end(), [&](const tree& x) { return x.method == method; });
  if (t == trees_.end()) {
    trees_.push_back(tree{std::string(method), {}});
    t = trees_.end() - 1;
  }
  t->routes.push_back(route{path, std::move(chain)});
}

std::exception_ptr engine::run(std::initializer_list<std::string_view> address) {
  if (address.size() > 1) fatal("too many parameters");
  std::string addr;
  if (address.size() == 1) {
    addr.assign(*address.begin());
  } else {
    const char* port = std::getenv("PORT");
    if (port && *port) {
      debug_print("Environment variable PORT=\"%s\"", {std::string_view(port)});
      addr = ":";
      addr += port;
    } else {
      debug_print("Environment variable PORT is undefined. Using port :8080 by default");
      addr = ":8080";
    }
  }
  debug_print("Listening and serving HTTP on %s", {std::string_view(addr)});
  // While serving, standard output is written in one write per round of ready connections
  // on a thread instead of one per line; every line still goes out before its answer.
  hold_stdout();
  std::exception_ptr err = server::listen_and_serve(addr, *this);
  if (err && server::find_in_chain<server::setup_error>(err)) fatal(server::error_text(err));
  if (err && is_debug()) {
    std::string line(debug_tag);
    line += "[ERROR] ";
    line += server::error_text(err);
    line += '\n';
    server::write_all(2, line);
  }
  return err;
}

// ---- context pool ----
// Requests on one thread are served one after another and a handler never waits, so each
// thread keeps its idle contexts to itself and the pool needs no lock.
namespace {
struct pooled {
  std::uint64_t owner = 0;
  std::vector<std::unique_ptr<context>> idle;
};
thread_local pooled t_pool;
}  // namespace

context* engine::take_context() {
  if (t_pool.owner == id_ && !t_pool.idle.empty()) {
    context* c = t_pool.idle.back().release();
    t_pool.idle.pop_back();
    return c;
  }
  return new context(this);
}

void engine::return_context(context* c) {
  if (t_pool.owner != id_) {
    t_pool.idle.clear();
    t_pool.owner = id_;
  }
  t_pool.idle.emplace_back(c);
}

// ---- dispatch ----

engine::lookup_result engine::lookup(const tree& t, std::string_view path) noexcept {
  lookup_result res;
  for (const route& r : t.routes) {
    if (r.path == path) {
      res.found = &r;
      return res;
    }
  }
  // Nothing found: recommend the path with one final slash more or less when that is a route.
  // "/" always carries the recommendation; dispatch never follows it.
  res.tsr = path == "/";
  for (const route& r : t.routes) {
    std::string_view rp = r.path;
    if ((path.size() == rp.size() + 1 && path.back() == '/' && path.substr(0, rp.size()) == rp) ||
        (rp.size() == path.size() + 1 && rp.back() == '/' && rp.substr(0, path.size()) == path))
      res.tsr = true;
  }
  return res;
}

void engine::before_send() { flush_stdout(); }

void engine::serve(server::response& w, server::request& r) {
  context* c = take_context();
  c->reset(w, r);
  struct give_back {
    engine* e;
    context* c;
    ~give_back() { e->return_context(c); }
  } back{this, c};
  dispatch(*c);
}

void engine::dispatch(context& c) {
  const server::request& r = c.request();
  // The decoded path exactly as the server gives it: nothing is cleaned or case-folded.
  std::string_view path = r.uri.path;
  for (const tree& t : trees_) {
    if (t.method != r.method) continue;
    lookup_result res = lookup(t, path);
    if (res.found) {
      c.set_chain(&res.found->chain, res.found->path);
      c.next();
      c.writer().write_header_now();
      return;
    }
    if (r.method == "CONNECT" || path == "/") break;
    if (res.tsr) {
      redirect_trailing_slash(c);
      return;
    }
    break;
  }
  not_found(c);
}

void engine::not_found(context& c) {
  c.set_chain(&not_found_chain_, "");
  c.set_pending_status(404);
  c.next();
  if (c.writer().written()) return;
  if (c.writer().status() == 404) {
    c.writer().header().set("Content-Type", plain_text);
    auto res = c.writer().write(not_found_text);
    if (!res.ok()) debug_print("cannot write message to writer during serve error: %v", {res.err});
    return;
  }
  c.writer().write_header_now();
}

void engine::redirect_trailing_slash(context& c) {
  server::request& r = c.request();
  // The redirect path takes the place of the request's path for the rest of the request.
  r.uri.path = redirect_path(r.header("X-Forwarded-Prefix"), r.uri.path);
  redirect(c);
}

void engine::redirect(context& c) {
  const server::request& r = c.request();
  const bool get = r.method == "GET";
  const int code = get ? 301 : 307;
  const bool absolute = !r.uri.scheme.empty();
  std::string target = redirect_target(r.uri.scheme, r.uri.host, r.uri.path, r.uri.has_query, r.uri.raw_query);
  debug_print("redirecting request %d: %s --> %s",
              {static_cast<std::int64_t>(code), std::string_view(r.uri.path), std::string_view(target)});

  std::string location = location_of(target, absolute);
  server::header_map& h = c.writer().header();
  const bool had_type = h.has("Content-Type");
  h.set("Location", escape_non_ascii(location));
  if (!had_type && (get || r.method == "HEAD")) h.set("Content-Type", html_text);
  c.writer().set_status(code);
  if (get && !had_type) {
    std::string body = "<a href=\"";
    append_html_escaped(body, location);
    body += "\">";
    body += server::status_text(code);
    body += "</a>.\n\n";
    c.writer().write(body);  // the outcome is not looked at
  }
  c.writer().write_header_now();
}

engine& default_engine() {
  debug_print("[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n");
  // The engine lives for the whole process: connections may still use it while the process
  // ends, so it is never destroyed (and stays reachable from here).
  static engine* e = nullptr;
  e = new engine();
  e->use({logger(), recovery()});
  return *e;
}

}  // namespace router
