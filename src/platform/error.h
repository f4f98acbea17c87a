// Errors and results of the platform layer. Portable.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace platform {

/// Failures of our own, beyond what the operating system reports: input in the wrong format
/// or that fails a check. Their texts come from platform::errorCategory().
enum class Errc {
  not_a_property_list = 1,  ///< bytes that no property-list reader takes
  too_complex,              ///< nested deeper or larger than any real file of its kind
  bad_interface_file,       ///< an interface file that does not describe our window
  not_a_bundle,             ///< an item that is not a whole application bundle
  not_a_version,            ///< a version that is there but is no version string
  other_item,               ///< another item than the one recorded stands at the name
};

/// The category of Errc codes ("platform").
const std::error_category& errorCategory();

/// Lets an Errc stand where a std::error_code is expected.
std::error_code make_error_code(Errc e);

}  // namespace platform

template <>
struct std::is_error_code_enum<platform::Errc> : std::true_type {};

namespace platform {

/// A failure reported by the platform: an OS error code and the text shown to a person.
class Error {
 public:
  /// `what` names the operation and its subject, e.g. `could not move "/a" to "/b"`.
  Error(std::error_code code, std::string what) : code_(code), what_(std::move(what)) {}

  /// Builds an error from an errno value.
  static Error fromErrno(int errnum, std::string what) {
    return Error(std::error_code(errnum, std::system_category()), std::move(what));
  }

  const std::error_code& code() const { return code_; }
  /// The operation and subject that `what` named.
  const std::string& what() const { return what_; }

  /// The default textual description: "<what>: <reason>".
  std::string localizedDescription() const;

  /// The full rendering of the error object, with its domain and code.
  std::string description() const;

 private:
  std::error_code code_;
  std::string what_;
};

/// A value or an Error (or, where a failure carries more than an Error says, an `E`).
template <class T = void, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const {
    assert(ok());
    return std::get<0>(state_);
  }
  const E& error() const {
    assert(!ok());
    return std::get<1>(state_);
  }

 private:
  std::variant<T, E> state_;
};

/// Success or an Error (or an `E`).
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const {
    assert(error_);
    return *error_;
  }

 private:
  std::optional<E> error_;
};

}  // namespace platform
