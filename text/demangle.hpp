#pragma once
// The readable name of a C++ symbol or type as the compiler mangles it.
#include <string>

namespace text {

// `mangled` demangled ("server::net_op_error"), or itself when it does not demangle.
std::string demangled(const char* mangled);

}  // namespace text
