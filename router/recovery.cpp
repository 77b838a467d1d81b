#include "router/recovery.hpp"

namespace router {

handler recovery() {
  return handler(
      [](context& c) {
        try {
          c.next();
        } catch (...) {
          c.abort_with_status(500);
        }
      },
      "router.recovery");
}

}  // namespace router
