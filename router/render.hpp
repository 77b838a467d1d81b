#pragma once
// Renderers for the render step.
#include <exception>

#include "router/context.hpp"
#include "router/json.hpp"

namespace router {

inline constexpr std::string_view json_content_type = "application/json; charset=utf-8";

// Writes `v` as JSON with the JSON content type (unless a content type is set already).
class json_renderer final : public renderer {
 public:
  explicit json_renderer(const json::value& v) : value_(&v) {}
  explicit json_renderer(const json::object& o) : object_(&o) {}
  std::exception_ptr render(response_writer& w) const override;
  void write_content_type(response_writer& w) const override;

 private:
  const json::value* value_ = nullptr;
  const json::object* object_ = nullptr;
};

}  // namespace router
