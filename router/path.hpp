#pragma once
// Path texts of the trailing-slash redirect: lexical cleaning, the forwarded-prefix filter, the
// redirect path, the target text, the Location value and the link of the redirect body.
#include <string>
#include <string_view>

namespace router {

// Lexical cleaning: "" becomes "."; runs of slashes count as one; "." elements go; ".." goes with
// the element before it (a ".." at the start of a rooted text goes, one at the start of a
// relative text or after another ".." stays); no final slash except for "/"; nothing left gives
// "/" (rooted) or ".".
std::string clean_path(std::string_view p);

// Keeps only ASCII letters, digits, "/" and "-" of `prefix`, then turns every run of two or more
// slashes into one slash.
std::string filter_prefix(std::string_view prefix);

// The redirect path for `lookup_path` under the first X-Forwarded-Prefix value `forwarded`
// ("" when absent): the base is the lookup path, or the cleaned and filtered prefix, "/" and the
// lookup path; a base longer than one byte loses its final slash, any other base gains one.
std::string redirect_path(std::string_view forwarded, std::string_view lookup_path);

// Appends `p` to `out` with every byte other than ASCII letters, digits and "-._~$&+,/:;=@"
// written as "%" and two upper-case hexadecimal digits.
void append_escaped_path(std::string& out, std::string_view p);

// The redirect's target text: for an absolute-form target "scheme://host" first (`scheme` is
// not empty), then the escaped path, then "?" and `raw_query` when the target had a query.
std::string redirect_target(std::string_view scheme, std::string_view host, std::string_view path, bool has_query,
                            std::string_view raw_query);

// The Location value before the escaping of bytes of 128 and more: an absolute target as it is;
// otherwise the part before the first "?" cleaned as a path (a final slash kept), made rooted,
// with the query put back after it.
std::string location_of(std::string_view target, bool absolute);

// `s` with every byte of 128 or more written as "%" and two lower-case hexadecimal digits.
std::string escape_non_ascii(std::string_view s);

// Appends `s` to `out` with "&", "<", ">", the quotation mark and the apostrophe escaped for HTML.
void append_html_escaped(std::string& out, std::string_view s);

}  // namespace router
