#pragma once
// The request context handed along a handler chain, its response writer, and error records.
#include <cstdint>
#include <exception>
#include <functional>
#include <typeinfo>
#include <type_traits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/json.hpp"
#include "server/request.hpp"
#include "server/response.hpp"

namespace router {

class context;
class engine;

// A handler with the name the route notice shows.
struct handler {
  std::function<void(context&)> fn;
  std::string name;

  handler() = default;
  template <class F>
  handler(F f, std::string n) : fn(std::move(f)), name(std::move(n)) {}
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, context&>>>
  handler(F f) : fn(std::move(f)), name(type_name<F>()) {}

 private:
  template <class F>
  static std::string type_name();
  static std::string demangle(const char* mangled);
};

template <class F>
std::string handler::type_name() {
  return demangle(typeid(F).name());
}

using handler_chain = std::vector<handler>;

// Handler chains hold at most this many handlers; the next position aborts.
inline constexpr std::int8_t abort_index = 63;

// An error recorded on a context. kind bit 1 marks a private error, the kind the log shows.
class error_record : public std::exception {
 public:
  static constexpr std::uint64_t kind_private = 1;
  error_record(std::exception_ptr err, std::uint64_t kind) : err_(std::move(err)), kind_(kind) {}
  const char* what() const noexcept override;
  const std::exception_ptr& error() const noexcept { return err_; }
  std::uint64_t kind() const noexcept { return kind_; }

 private:
  std::exception_ptr err_;
  std::uint64_t kind_;
  mutable std::string text_;
};

// The response writer: the pending status and the written count over the server response.
class response_writer {
 public:
  void reset(server::response* r) noexcept {
    resp_ = r;
    size_ = -1;
    status_ = 200;
  }
  // Records a new pending status while nothing has been sent (see the debug warning).
  void set_status(int code);
  // Sends the pending status now if the response has not begun.
  void write_header_now();
  server::write_result write(std::string_view data);
  int status() const noexcept { return static_cast<int>(status_); }
  std::int64_t size() const noexcept { return size_; }
  bool written() const noexcept { return size_ != -1; }
  server::header_map& header() { return resp_->header(); }
  server::response& raw() noexcept { return *resp_; }

 private:
  friend class context;
  server::response* resp_ = nullptr;
  std::int64_t size_ = -1;
  std::int64_t status_ = 200;
};

class context {
 public:
  explicit context(engine* e) : engine_(e) {}

  // Runs the handlers after the current position (see the chain rules).
  void next();
  void abort() noexcept { index_ = abort_index; }
  bool is_aborted() const noexcept { return index_ >= abort_index; }
  void abort_with_status(int code);
  // Appends `err` (not empty) as an error record; a record, or one wrapped at any depth, is kept
  // as it is, anything else becomes a private error.
  std::shared_ptr<error_record> record_error(std::exception_ptr err);
  const std::vector<std::shared_ptr<error_record>>& errors() const noexcept { return errors_; }

  // Render step: status, then content type, then one write of the body.
  template <class Renderer>
  void render(int code, const Renderer& r);
  // The JSON answer: render with a JSON renderer holding `v`.
  void json(int code, const json::value& v);
  void json(int code, const json::object& o);

  response_writer& writer() noexcept { return *writer_; }
  server::request& request() noexcept { return *req_; }
  const server::request& request() const noexcept { return *req_; }
  engine& owner() noexcept { return *engine_; }
  const std::string& full_path() const noexcept { return full_path_; }
  std::int8_t index() const noexcept { return index_; }

  // Serving entry internals.
  void reset(server::response& w, server::request& r);
  void set_chain(const handler_chain* chain, std::string_view pattern) {
    chain_ = chain;
    full_path_.assign(pattern);
  }
  void set_pending_status(int code) noexcept { own_.status_ = code; }

 private:
  response_writer own_;
  server::request* req_ = nullptr;
  response_writer* writer_ = &own_;
  const handler_chain* chain_ = nullptr;
  std::int8_t index_ = -1;
  std::string full_path_;
  engine* engine_;
  std::vector<std::shared_ptr<error_record>> errors_;
};

// What the render step is given.
class renderer {
 public:
  virtual ~renderer() = default;
  // Writes the body; returns the error, or null.
  virtual std::exception_ptr render(response_writer& w) const = 0;
  virtual void write_content_type(response_writer& w) const = 0;
};

template <class Renderer>
void context::render(int code, const Renderer& r) {
  writer().set_status(code);
  if (!server::body_allowed(code)) {
    r.write_content_type(writer());
    writer().write_header_now();
    return;
  }
  if (auto err = r.render(writer())) {
    record_error(err);
    abort();
  }
}

}  // namespace router
