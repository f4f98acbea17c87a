// Ed25519 signing keys and SHA-256 digests over OpenSSL's libcrypto, for the code signatures
// of the Linux stand-in. Private to the Linux platform layer and its tools; no OpenSSL header
// leaks from here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

struct evp_pkey_st;    // OpenSSL's EVP_PKEY
struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace platform::linux_host {

using Sha256Digest = std::array<uint8_t, 32>;
using PublicKey = std::array<uint8_t, 32>;  ///< a raw Ed25519 public key
using Signature = std::array<uint8_t, 64>;  ///< a raw Ed25519 signature

/// SHA-256 of data given in pieces. Throws std::bad_alloc when libcrypto cannot set it up.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  /// The digest of everything given since construction or the last finish(); starts afresh.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

/// SHA-256 of `bytes` in one go.
Sha256Digest sha256(std::string_view bytes);

/// An Ed25519 private key.
class SigningKey {
 public:
  /// A new random key. Fails (ENOMEM) only when libcrypto cannot make one.
  static Result<SigningKey> generate();
  /// The key in a PEM file's text (PKCS #8, unencrypted). Fails with
  /// SignatureErrc::not_a_signing_key, naming `what`, for anything but an Ed25519 private key.
  static Result<SigningKey> fromPem(std::string_view pem, const std::string& what);

  /// The key as PEM text (PKCS #8, unencrypted).
  std::string toPem() const;
  PublicKey publicKey() const;
  /// The Ed25519 signature of `message` (the message itself, not a digest of it).
  Signature sign(std::string_view message) const;

 private:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  explicit SigningKey(evp_pkey_st* key) : key_(key) {}
  std::unique_ptr<evp_pkey_st, Free> key_;
};

/// True when `signature` is `signer`'s Ed25519 signature of `message`.
bool signatureMatches(const PublicKey& signer, std::string_view message,
                      const Signature& signature);

/// Lower-case hex of `size` bytes at `data`.
std::string toHex(const uint8_t* data, size_t size);
template <size_t N>
std::string toHex(const std::array<uint8_t, N>& bytes) {
  return toHex(bytes.data(), N);
}

/// Overwrites the bytes of `secret` (a key's PEM text) in a way no compiler leaves out.
void wipe(std::string& secret);

/// How a signer is named to people and in requirements: the lower-case hex SHA-256 of the raw
/// public key.
std::string signerName(const PublicKey& signer);

}  // namespace platform::linux_host
