// Code signatures of bundles on a Linux host: the stand-in's own signature file
// (code_resources_linux.h), checked item by item over the bundle walk (bundle_walk_linux.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/code_signature.h"
#include "platform/linux/bundle_walk_linux.h"
#include "platform/linux/code_resources_linux.h"
#include "platform/linux/code_signing_linux.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/property_list.h"
#include "platform/linux/sysroot.h"
#include "platform/linux/tree_walk_linux.h"

namespace platform {
namespace {

using linux_host::CodeResources;
using posix::ScopedFd;

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// True for the errors of opening a folder that is not there as a folder of its own.
bool notThere(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

Error unreadable(const std::string& why) {
  return Error(SignatureErrc::unreadable_signature,
               quoteName(linux_host::kCodeResourcesPath) + " (" + why + ")");
}

/// The signature file of the bundle open at `bundle`, read and checked against itself.
Result<CodeResources> readSignature(int bundle, std::string_view bundlePath) {
  const Error notSigned(SignatureErrc::not_signed, quoteName(bundlePath));
  const ScopedFd contents(::openat(bundle, "Contents", kOpenFolder));
  if (!contents.valid()) {
    if (notThere(errno)) return notSigned;
    return Error::fromErrno(errno, "could not read " + quoteName("Contents"));
  }
  const ScopedFd folder(::openat(contents.get(), "_CodeSignature", kOpenFolder));
  if (!folder.valid()) {
    if (notThere(errno)) return notSigned;
    return unreadable(std::strerror(errno));
  }
  const ScopedFd file(
      ::openat(folder.get(), "CodeResources", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return unreadable(errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return unreadable(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return unreadable("not a file");
  // One byte more than the reader takes, so that it can tell a file that is too large.
  std::string bytes;
  bytes.resize(
      std::min<size_t>(static_cast<size_t>(st.st_size), linux_host::kMaxCodeResourcesSize) + 1);
  size_t size = 0;
  while (size < bytes.size()) {
    const ssize_t n = posix::retryOnInterrupt(
        [&] { return ::read(file.get(), bytes.data() + size, bytes.size() - size); });
    if (n < 0) return unreadable(std::strerror(errno));
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  bytes.resize(size);
  return linux_host::readCodeResources(bytes);
}

Result<> meets(const CodeResources& resources, const CodeRequirement& requirement) {
  const std::string signer = linux_host::signerName(resources.signer);
  if (signer != requirement.signer) {
    return Error(SignatureErrc::other_signer,
                 "signer " + signer + " (required " + requirement.signer + ")");
  }
  if (resources.identifier != requirement.identifier) {
    return Error(SignatureErrc::other_identifier, "identifier " + quoteName(resources.identifier) +
                                                      " (required " +
                                                      quoteName(requirement.identifier) + ")");
  }
  return {};
}

Result<> verify(std::string_view bundlePath, const CodeRequirement* requirement) {
  const auto bundle = linux_host::openBundle(bundlePath);
  if (!bundle) return bundle.error();
  const auto resources = readSignature(bundle.value().get(), bundlePath);
  if (!resources) return resources.error();
  if (requirement) {
    if (auto met = meets(resources.value(), *requirement); !met) return met;
  }

  const auto walk = linux_host::compareBundle(bundle.value().get(), resources.value(),
                                              linux_host::bundleWorkers());
  const Result<>& compared = walk.verdict;
  const std::string identifier = linux_host::bundleIdentifier(walk.infoPlist);
  if (identifier == resources.value().identifier) return compared;
  // A new identifier is a difference of Info.plist, and the one worth telling about that file.
  const bool infoPlistFirst =
      compared.ok() || (walk.failedItem == linux_host::kInfoPlistPath &&
                        compared.error().code() == SignatureErrc::file_differs);
  if (!infoPlistFirst) return compared;
  return Error(SignatureErrc::identifier_changed,
               quoteName(linux_host::kInfoPlistPath) + " (CFBundleIdentifier " +
                   quoteName(identifier) + ", signed " + quoteName(resources.value().identifier) +
                   ")");
}

}  // namespace

bool hasCodeSignature(std::string_view bundlePath) {
  const auto bundle = linux_host::openBundle(bundlePath);
  if (!bundle) return false;
  const ScopedFd contents(::openat(bundle.value().get(), "Contents", kOpenFolder));
  struct stat st {};
  return contents.valid() &&
         ::fstatat(contents.get(), "_CodeSignature", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode);
}

Result<CodeRequirement> designatedRequirement(std::string_view bundlePath) {
  const auto bundle = linux_host::openBundle(bundlePath);
  if (!bundle) return bundle.error();
  const auto resources = readSignature(bundle.value().get(), bundlePath);
  if (!resources) return resources.error();
  return CodeRequirement{resources.value().identifier,
                         linux_host::signerName(resources.value().signer)};
}

Result<> verifyCodeSignature(std::string_view bundlePath) { return verify(bundlePath, nullptr); }

Result<> verifyCodeSignature(std::string_view bundlePath, const CodeRequirement& requirement) {
  return verify(bundlePath, &requirement);
}

namespace linux_host {

Result<ScopedFd> openBundle(std::string_view bundlePath) {
  const std::string shown = quoteName(bundlePath);
  if (bundlePath.empty()) return Error::fromErrno(ENOENT, "could not open bundle " + shown);
  const auto parent = openParentOf(sysroot::toHost(bundlePath));
  if (!parent) return Error(parent.error().code(), "could not open bundle " + shown);
  const auto& [folder, name] = parent.value();
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::fromErrno(errno, "could not open bundle " + shown);
  }
  if (S_ISLNK(st.st_mode)) {
    return Error::fromErrno(ENOTDIR, "bundle " + shown + " is a symbolic link, not a folder");
  }
  if (!S_ISDIR(st.st_mode))
    return Error::fromErrno(ENOTDIR, "bundle " + shown + " is not a folder");
  ScopedFd bundle(::openat(folder.get(), name.c_str(), kOpenFolder));
  if (!bundle.valid()) return Error::fromErrno(errno, "could not open bundle " + shown);
  return bundle;
}

std::string bundleIdentifier(const std::optional<std::string>& infoPlist) {
  if (!infoPlist) return {};
  const auto list = PropertyList::parse(*infoPlist, std::string(kInfoPlistPath));
  if (!list) return {};
  return list.value().root()["CFBundleIdentifier"].string().value_or("");
}

unsigned bundleWorkers() { return std::clamp(usableProcessors(), 1u, kMaxTreeWorkers); }

}  // namespace linux_host
}  // namespace platform
