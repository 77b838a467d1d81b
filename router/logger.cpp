/*
 * Builds a named layer whose handler only calls next() on the context.
 */
#include "router/logger.hpp"

namespace router {

handler logger() {
  return handler([](context& c) { c.next(); }, "router.logger");
}

}  // namespace router
