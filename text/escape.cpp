#include "text/escape.hpp"

namespace text {

namespace {

struct string_sink {
  std::string& s;
  void put(char c) { s += c; }
  void put(std::string_view v) { s.append(v); }
};

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  string_sink sink{out};
  sink.put('"');
  write_escaped(sink, s);
  sink.put('"');
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace text
