// The digest that an image records of its own bytes: SHA-256, through OpenSSL's libcrypto.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace hdiutil {

/// A SHA-256 digest being computed.
class Sha256 {
 public:
  /// Throws std::bad_alloc when libcrypto cannot set the digest up.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t size);
  /// The digest of everything given to update(), in lower-case hex (64 characters). Once only.
  std::string finishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

/// The number of hex characters in finishHex()'s result.
inline constexpr size_t kSha256HexSize = 64;

}  // namespace hdiutil
