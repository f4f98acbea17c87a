// Signing bundles and key files on a Linux host.
#include "platform/linux/code_signing_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/code_signature.h"
#include "platform/linux/atomic_file_linux.h"
#include "platform/linux/bundle_walk_linux.h"
#include "platform/linux/code_resources_linux.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/linux/tree_walk_linux.h"

namespace platform::linux_host {
namespace {

using posix::ScopedFd;

constexpr size_t kMaxKeyFileSize = size_t{64} * 1024;  // a PEM Ed25519 key is some 120 bytes

}  // namespace

Result<SigningKey> readSigningKeyFile(std::string_view keyPath) {
  const std::string what = "key file " + quoteName(keyPath);
  const auto failure = [&](int err) { return Error::fromErrno(err, "could not read " + what); };
  const ScopedFd file(::open(sysroot::toHost(keyPath).c_str(), kOpenFileThroughLink));
  if (!file.valid()) return failure(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failure(errno);
  if (S_ISDIR(st.st_mode)) return failure(EISDIR);
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    return Error(SignatureErrc::not_a_signing_key, what);
  }
  std::string pem(kMaxKeyFileSize, '\0');
  size_t size = 0;
  while (size < pem.size()) {
    const ssize_t n = posix::retryOnInterrupt(
        [&] { return ::read(file.get(), pem.data() + size, pem.size() - size); });
    if (n < 0) return failure(errno);
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  auto key = SigningKey::fromPem(std::string_view(pem).substr(0, size), what);
  wipe(pem);
  return key;
}

Result<SigningKey> createSigningKeyFile(std::string_view keyPath) {
  const std::string what = "key file " + quoteName(keyPath);
  auto key = SigningKey::generate();
  if (!key) return key;
  std::string pem = key.value().toPem();
  const std::string host = sysroot::toHost(keyPath);
  // O_EXCL: an existing file, or a link (even one that leads nowhere), is never written.
  ScopedFd file(::open(host.c_str(), kCreateFile, 0600));
  if (!file.valid()) {
    const int err = errno;
    wipe(pem);
    return Error::fromErrno(err, err == EEXIST ? what + " exists" : "could not create " + what);
  }
  int err = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;  // exactly, whatever the umask
  if (err == 0) err = posix::writeAll(file.get(), pem);
  if (err == 0 && ::fsync(file.get()) != 0) err = errno;
  if (err == 0) err = file.close();
  wipe(pem);
  if (err != 0) {
    ::unlink(host.c_str());
    return Error::fromErrno(err, "could not write " + what);
  }
  return key;
}

Result<> signBundle(const SigningKey& key, std::string_view bundlePath) {
  const auto bundle = openBundle(bundlePath);
  if (!bundle) return bundle.error();
  const std::string shown = quoteName(bundlePath);

  struct stat st {};
  if (::fstatat(bundle.value().get(), "Contents", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::fromErrno(errno, "bundle " + shown + " has no Contents folder");
  }
  if (!S_ISDIR(st.st_mode))
    return Error::fromErrno(ENOTDIR, "Contents of " + shown + " is not a folder");
  const ScopedFd contents(::openat(bundle.value().get(), "Contents", kOpenFolder));
  if (!contents.valid()) return Error::fromErrno(errno, "could not open Contents of " + shown);
  ScopedFd folder(::openat(contents.get(), "_CodeSignature", kOpenFolder));
  const bool folderExists = folder.valid();
  if (!folderExists && errno != ENOENT) {
    if (errno == ENOTDIR || errno == ELOOP) {
      return Error::fromErrno(ENOTDIR,
                              quoteName(kSignatureFolder) + " of " + shown + " is not a folder");
    }
    return Error::fromErrno(errno, "could not look at " + quoteName(kSignatureFolder));
  }
  // A check takes the folder only as signing leaves it, CodeResources alone: what else is
  // there is the signer's to remove.
  if (folderExists) {
    std::string extra;
    mode_t extraKind = 0;
    const int err = forEachEntry(folder.get(), [&](const char* name, mode_t kind, int) {
      if (std::strcmp(name, "CodeResources") != 0 && (extra.empty() || name < extra)) {
        extra = name;
        extraKind = kind;
      }
      return 0;
    });
    if (err != 0) return Error::fromErrno(err, "could not look at " + quoteName(kSignatureFolder));
    if (!extra.empty()) {
      return Error(SignatureErrc::signature_folder_extra,
                   quoteName(std::string(kSignatureFolder) + "/" + extra) + " (" +
                       describeKind(extraKind) + ")");
    }
  }

  BundleWalkResult walk = listBundle(bundle.value().get(), processorWorkers());
  if (!walk.verdict) return walk.verdict;
  CodeResources resources;
  resources.identifier = bundleIdentifier(walk.infoPlist);
  resources.items = std::move(walk.items);
  const std::string bytes = signCodeResources(std::move(resources), key);

  const std::string what = "could not write " + quoteName(kCodeResourcesPath) + " in " + shown;
  if (!folderExists) {
    if (::mkdirat(contents.get(), "_CodeSignature", 0755) != 0) {
      return Error::fromErrno(errno, what);
    }
    folder.reset(::openat(contents.get(), "_CodeSignature", kOpenFolder));
  }
  // Modes exactly 0755 and 0644, whatever the umask or the folder had: a check takes no other.
  struct stat before {};
  int err = folder.valid() ? 0 : errno;
  if (err == 0 && ::fstat(folder.get(), &before) != 0) err = errno;
  const bool modeKnown = err == 0;
  if (err == 0 && ::fchmod(folder.get(), 0755) != 0) err = errno;
  if (err == 0) {
    err = writeFileAtomically(folder.get(), "CodeResources", ".CodeResources.new", bytes, 0644);
  }
  if (err != 0) {
    if (!folderExists) {
      ::unlinkat(contents.get(), "_CodeSignature", AT_REMOVEDIR);
    } else if (modeKnown) {
      ::fchmod(folder.get(), before.st_mode & 07777);
    }
    return Error::fromErrno(err, what);
  }
  return {};
}

}  // namespace platform::linux_host
