#pragma once
// The request-logging layer: one line per request on standard output.
#include "router/context.hpp"

namespace router {

// Builds the layer; decides once whether its lines carry colours.
handler logger();

}  // namespace router
