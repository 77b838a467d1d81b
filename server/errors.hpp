#pragma once
// Failures the server raises or returns: a failed system call, and a failed network operation
// that names what was attempted and wraps its cause. Texts follow the lower-case system messages.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server {

// The system's message for an errno value, in lower case ("address already in use").
std::string errno_text(int err);

// A failure that wraps another; the chain of causes can be walked through cause().
class wrapping_error : public std::runtime_error {
 public:
  wrapping_error(const std::string& text, std::exception_ptr cause)
      : std::runtime_error(text), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// A failed system call: text "call: message" ("bind: address already in use").
class syscall_error : public std::runtime_error {
 public:
  syscall_error(std::string call, int err)
      : std::runtime_error(call + ": " + errno_text(err)), call_(std::move(call)), err_(err) {}
  const std::string& call() const noexcept { return call_; }
  int code() const noexcept { return err_; }

 private:
  std::string call_;
  int err_;
};

// A failed network operation: text "op net[ addr]: cause" ("listen tcp :8080: bind: ...").
class net_op_error : public wrapping_error {
 public:
  net_op_error(std::string op, std::string net, std::string addr, std::exception_ptr cause);
  const std::string& op() const noexcept { return op_; }

 private:
  std::string op_;
};

// The server could not set itself up (event sets, wake-up descriptors, threads): it never
// served. Unlike a listen failure, this stops the process with a message in every mode.
class setup_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first failure of type T in `e` or its chain of causes (the causes of wrapping errors and
// nested exceptions), copied; nullopt when there is none.
template <class T>
std::optional<T> find_in_chain(std::exception_ptr e) {
  for (int depth = 0; e && depth < 64; ++depth) {
    try {
      std::rethrow_exception(e);
    } catch (const T& found) {
      return found;
    } catch (const wrapping_error& w) {
      e = w.cause();
    } catch (const std::nested_exception& n) {
      e = n.nested_ptr();
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The text of a failure held in an exception_ptr, without a copy when the failure carries one:
// an exception's what(), or the thrown text of a thrown `const char*` or std::string, viewed
// where it lies (valid while `e` holds the failure); "(null)" for a null text. A failure that
// carries no text gets "unknown failure of type T", made in `room` ("unknown failure" when that
// cannot be made). "" when `e` is empty. Never throws.
std::string_view failure_text(const std::exception_ptr& e, std::string& room) noexcept;

// failure_text(e) as a string of its own.
std::string error_text(const std::exception_ptr& e);

}  // namespace server
