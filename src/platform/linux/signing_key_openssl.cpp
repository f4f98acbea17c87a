// Ed25519 signing keys and SHA-256 digests over OpenSSL's libcrypto.
#include "platform/linux/signing_key_openssl.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <climits>
#include <new>

#include "platform/code_signature.h"

namespace platform::linux_host {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using ScopedBio = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using ScopedMdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using ScopedPkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, size_t size) {
  // Fails only for a context that was never set up, which the constructor rules out.
  EVP_DigestUpdate(ctx_, data, size);
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &size);
  if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

void SigningKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<SigningKey> SigningKey::generate() {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return Error::fromErrno(ENOMEM, "could not make a new Ed25519 key");
  }
  return SigningKey(key);
}

Result<SigningKey> SigningKey::fromPem(std::string_view pem, const std::string& what) {
  const Error notAKey(SignatureErrc::not_a_signing_key, what);
  if (pem.size() > INT_MAX) return notAKey;
  const ScopedBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Error::fromErrno(ENOMEM, "could not read " + what);
  // No passphrase callback: an encrypted key is refused rather than asked for.
  ScopedPkey key(PEM_read_bio_PrivateKey(
      bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();  // what libcrypto queued on the way is said by notAKey
    return notAKey;
  }
  return SigningKey(key.release());
}

std::string SigningKey::toPem() const {
  const ScopedBio bio(BIO_new(BIO_s_secmem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::bad_alloc();
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

PublicKey SigningKey::publicKey() const {
  PublicKey raw{};
  size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
  return raw;
}

Signature SigningKey::sign(std::string_view message) const {
  Signature signature{};
  size_t size = signature.size();
  const ScopedMdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes the message whole: no digest of it (the null md), one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::bad_alloc();
  }
  return signature;
}

bool signatureMatches(const PublicKey& signer, std::string_view message,
                      const Signature& signature) {
  const ScopedPkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer.data(), signer.size()));
  const ScopedMdCtx ctx(EVP_MD_CTX_new());
  const bool matches =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!matches) ERR_clear_error();
  return matches;
}

std::string toHex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

void wipe(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

std::string signerName(const PublicKey& signer) {
  return toHex(sha256({reinterpret_cast<const char*>(signer.data()), signer.size()}));
}

}  // namespace platform::linux_host
