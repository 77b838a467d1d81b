/*
 * Sends a JSON value or object as the response body: sets the content type, encodes into a buffer,
 * then writes it in one call, returning failures as exception pointers.
 */
#include "router/render.hpp"

#include <stdexcept>
#include <string>

namespace router {

void json_renderer::write_content_type(response_writer& w) const {
  auto& h = w.header();
  const auto* e = h.find("Content-Type");
  if (e && e->count > 0) return;
  h.set("Content-Type", json_content_type);
}

std::exception_ptr json_renderer::render(response_writer& w) const {
  write_content_type(w);
  thread_local std::string body;
  // The buffer is reused by later renders on this thread. Encoding completes before the write, so
  // a failed encode sends no partial body.
  body.clear();
  std::string err;
  bool ok = object_ ? json::encode(*object_, body, err) : json::encode(*value_, body, err);
  if (!ok) return std::make_exception_ptr(std::runtime_error(err));
  auto r = w.write(body);
  if (!r.ok()) return std::make_exception_ptr(std::runtime_error(std::string(r.err)));
  return nullptr;
}

void context::json(int code, const json::value& v) { render(code, json_renderer(v)); }
void context::json(int code, const json::object& o) { render(code, json_renderer(o)); }

}  // namespace router
