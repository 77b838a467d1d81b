#pragma once
// The panic-recovery layer: a failure that escapes the rest of the chain is reported on standard
// error and answered with 500 when nothing was written yet.
#include "router/context.hpp"

namespace router {

handler recovery();

}  // namespace router
