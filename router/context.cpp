#include "router/context.hpp"

#include <cstdlib>
#include <stdexcept>

#include "router/mode.hpp"
#include "server/errors.hpp"
#include "text/demangle.hpp"

namespace router {

std::string handler::demangle(const char* mangled) { return text::demangled(mangled); }

const char* error_record::what() const noexcept {
  // The text is made on first use and kept, so the returned pointer stays valid as long as the
  // record.
  if (text_.empty()) text_ = server::error_text(err_);
  return text_.c_str();
}

void response_writer::set_status(int code) {
  if (code <= 0 || code == status_) return;
  if (size_ == -1) {
    status_ = code;
    return;
  }
  debug_print("[WARNING] Headers were already written. Wanted to override status code %d with %d",
              {static_cast<std::int64_t>(status_), static_cast<std::int64_t>(code)});
}

void response_writer::write_header_now() {
  if (size_ != -1) return;
  // Marks the header as sent and gives write a count that starts at zero.
  size_ = 0;
  resp_->write_header(static_cast<int>(status_));
}

server::write_result response_writer::write(std::string_view data) {
  write_header_now();
  server::write_result r = resp_->write(data);
  size_ += static_cast<std::int64_t>(r.n);
  return r;
}

void context::reset(server::response& w, server::request& r) {
  own_.reset(&w);
  req_ = &r;
  writer_ = &own_;
  chain_ = nullptr;
  index_ = -1;
  full_path_.clear();
  errors_.clear();
}

// The position never moves past the abort position, so an aborted chain stays aborted however
// often a handler continues it, and no handler outside the chain is ever run.
void context::next() {
  if (index_ < abort_index) ++index_;
  while (chain_ && index_ < static_cast<std::int8_t>(chain_->size())) {
    (*chain_)[static_cast<std::size_t>(index_)].fn(*this);
    if (index_ < abort_index) ++index_;
  }
}

void context::abort_with_status(int code) {
  writer().set_status(code);
  writer().write_header_now();
  abort();
}

std::shared_ptr<error_record> context::record_error(std::exception_ptr err) {
  if (!err) throw std::invalid_argument("err is nil");
  // A record, or one wrapped at any depth, is kept as it is.
  auto found = server::find_in_chain<error_record>(err);
  // A record found in the chain is copied, so the list owns its own object.
  auto rec = found ? std::make_shared<error_record>(*found)
                   : std::make_shared<error_record>(err, error_record::kind_private);
  errors_.push_back(rec);
  return rec;
}

}  // namespace router
