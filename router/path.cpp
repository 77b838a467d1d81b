/*
 * Derives redirect texts by plain string work, with no shared state: results are returned as new
 * strings or appended to the caller's. A path gets its final slash flipped under an optional
 * prefix, is escaped into a target, and is then cleaned into a Location value. Escaping has to
 * come before location_of, which cuts at the first "?": a "?" inside the path is "%3F" by then, so
 * the cut finds the query.
 */
#include "router/path.hpp"

#include <vector>

#include "text/hex.hpp"

namespace router {

namespace {

bool is_alnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Bytes a path keeps as they are in the target text.
bool path_byte_kept(unsigned char c) noexcept {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string clean_path(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // "/a/../../b" gives "/b": the first ".." pops "a", the second finds nothing and is dropped
      // because the text is rooted. In "../../a" both stay, since a kept ".." is never popped.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  out.reserve(p.size() + 1);
  if (rooted) out += '/';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string filter_prefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size());
  for (unsigned char c : prefix) {
    if (!is_alnum(c) && c != '/' && c != '-') continue;
    if (c == '/' && !out.empty() && out.back() == '/') {
      // A run of slashes: the first stays and the others go. Bytes removed above may join two
      // runs into one, which is what the removal followed by the collapse gives.
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string redirect_path(std::string_view forwarded, std::string_view lookup_path) {
  std::string base;
  std::string prefix = clean_path(forwarded);
  // clean_path never returns an empty text, so "." is what an absent prefix looks like here.
  if (prefix != ".") {
    base = filter_prefix(prefix);
    base += '/';
  }
  base += lookup_path;
  // "/api" with "/users/" makes "/api//users/" and leaves as "/api//users"; the inner double slash
  // stays until location_of cleans a target that is not absolute. The size test keeps a lone "/"
  // from becoming empty.
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  else base += '/';
  return base;
}

void append_escaped_path(std::string& out, std::string_view p) {
  for (unsigned char c : p) {
    // "%" is not a kept byte, so escaping a text twice would turn "%20" into "%2520".
    if (path_byte_kept(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += text::upper_hex[c >> 4];
      out += text::upper_hex[c & 15];
    }
  }
}

std::string redirect_target(std::string_view scheme, std::string_view host, std::string_view path, bool has_query,
                            std::string_view raw_query) {
  std::string out;
  if (!scheme.empty()) {
    for (char c : scheme) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    out += "://";
    out += host;
    // A path from a prefix that is not rooted still needs its separator after the host.
    if (!path.empty() && path.front() != '/') out += '/';
  }
  append_escaped_path(out, path);
  // Tested apart from raw_query, so a bare "?" with nothing after it survives.
  if (has_query) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::string location_of(std::string_view target, bool absolute) {
  if (absolute) return std::string(target);
  std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string out = clean_path(path);
  // clean_path drops the final slash, which is the very thing the redirect changes, so it is put
  // back unless the result is already "/".
  if (!path.empty() && path.back() == '/' && out.back() != '/') out += '/';
  // A prefix that was not rooted still names a path from the root.
  if (out == ".") out = "/";
  else if (out.front() != '/') out.insert(out.begin(), '/');
  if (q != std::string_view::npos) out += target.substr(q);
  return out;
}

std::string escape_non_ascii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // "%" passes unchanged, so escapes already present are not doubled.
    if (c < 128) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += text::lower_hex[c >> 4];
      out += text::lower_hex[c & 15];
    }
  }
  return out;
}

void append_html_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

}  // namespace router
