// Code signatures of bundles on a Linux host: the stand-in's own signature file
// (code_resources_linux.h), read in a stream and checked item by item over the bundle walk
// (bundle_walk_linux.h), and the rules of the folder that holds it (docs/code-signature.md).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/code_signature.h"
#include "platform/linux/bundle_walk_linux.h"
#include "platform/linux/code_resources_linux.h"
#include "platform/linux/code_signing_linux.h"
#include "platform/linux/host_linux.h"
#include "platform/linux/open_flags_linux.h"
#include "platform/linux/property_list_linux.h"
#include "platform/linux/sysroot_linux.h"
#include "platform/linux/tree_walk_linux.h"

namespace platform {
namespace {

using linux_host::CodeResourcesReader;
using linux_host::kOpenFolder;
using posix::ScopedFd;
constexpr uint32_t kSignatureFolderMode = 0755;
constexpr uint32_t kCodeResourcesMode = 0644;
constexpr const char* kCodeResourcesName = "CodeResources";

/// Fails unless the item of `st`, which `path` (relative to the bundle) names, has the mode
/// signing gives it.
Result<> checkMode(const struct stat& st, uint32_t wanted, std::string_view path) {
  if ((st.st_mode & 07777) == wanted) return {};
  return Error(SignatureErrc::mode_changed,
               quoteName(path) + " (now " + linux_host::describeMode(st.st_mode) + ", must be " +
                   linux_host::describeMode(wanted) + ")");
}

/// The signature cannot be looked at or read: `name` (relative to the bundle) says where, `why`
/// why.
Error unreadable(std::string_view name, const std::string& why) {
  return Error(SignatureErrc::unreadable_signature, quoteName(name) + " (" + why + ")");
}

/// Who may change an installed signature that is to be trusted: root and the bundle folder's
/// owner, who can change the whole bundle anyway.
struct Protection {
  uid_t owner = 0;
};

/// Fails unless nobody but root and the owner in `protection` (when there is one) can change
/// the item of `st`, which `shown` names.
Result<> checkProtected(const struct stat& st, const Protection* protection,
                        const std::string& shown) {
  if (!protection) return {};
  if (st.st_uid != 0 && st.st_uid != protection->owner) {
    return Error(SignatureErrc::signature_unprotected,
                 shown + " (owned by uid " + std::to_string(st.st_uid) + ", the bundle by uid " +
                     std::to_string(protection->owner) + ")");
  }
  const bool group = st.st_mode & S_IWGRP, others = st.st_mode & S_IWOTH;
  if (group || others) {
    return Error(SignatureErrc::signature_unprotected,
                 shown + " (mode " + linux_host::describeMode(st.st_mode) + ": " +
                     (group && others ? "group and others"
                      : group         ? "group"
                                      : "others") +
                     " may write)");
  }
  return {};
}

/// The Contents folder of the bundle open at `bundle`, when it holds a _CodeSignature entry;
/// nothing when the bundle certainly has no signature (no Contents, or no _CodeSignature in
/// it). Anything that keeps it from telling fails: a Contents or _CodeSignature that is not a
/// plain folder, or one that cannot be looked into.
Result<std::optional<ScopedFd>> findSignatureFolder(int bundle, const Protection* protection) {
  struct stat st {};
  if (::fstatat(bundle, "Contents", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<ScopedFd>();
    return unreadable("Contents", std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return unreadable("Contents", linux_host::describeKind(st.st_mode));
  ScopedFd contents(::openat(bundle, "Contents", kOpenFolder));
  if (!contents.valid() || ::fstat(contents.get(), &st) != 0) {
    return unreadable("Contents", std::strerror(errno));
  }
  if (auto safe = checkProtected(st, protection, quoteName("Contents")); !safe) {
    return safe.error();
  }
  if (::fstatat(contents.get(), "_CodeSignature", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<ScopedFd>();
    return unreadable(linux_host::kSignatureFolder, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error(SignatureErrc::signature_folder_not_plain,
                 quoteName(linux_host::kSignatureFolder) + " (" +
                     linux_host::describeKind(st.st_mode) + ")");
  }
  return std::optional<ScopedFd>(std::move(contents));
}

/// The open signature file of the bundle open at `bundle` and its size, once its folder is
/// found to hold it alone, as signing leaves it: Contents/_CodeSignature a plain folder of mode
/// 0755 with one entry, CodeResources, a plain file with one link, of mode 0644. With a
/// `protection`, every folder on the way and the file must be safe from others too. Of several
/// things wrong, the first in path order is reported.
Result<std::pair<ScopedFd, uint64_t>> openSignature(int bundle, std::string_view bundlePath,
                                                    const Protection* protection) {
  const auto found = findSignatureFolder(bundle, protection);
  if (!found) return found.error();
  if (!found.value()) return Error(SignatureErrc::not_signed, quoteName(bundlePath));
  const std::string_view folderPath = linux_host::kSignatureFolder;
  const ScopedFd folder(::openat(found.value()->get(), "_CodeSignature", kOpenFolder));
  struct stat st {};
  if (!folder.valid() || ::fstat(folder.get(), &st) != 0) {
    return unreadable(folderPath, std::strerror(errno));
  }
  if (auto safe = checkProtected(st, protection, quoteName(folderPath)); !safe) {
    return safe.error();
  }
  if (auto mode = checkMode(st, kSignatureFolderMode, folderPath); !mode) return mode.error();
  // Whatever else it holds, only the first in path order is kept.
  std::optional<std::pair<std::string, mode_t>> extra;
  const int listed =
      linux_host::forEachEntry(folder.get(), [&](const char* name, mode_t kind, int) {
        if (std::strcmp(name, kCodeResourcesName) != 0 && (!extra || name < extra->first)) {
          extra.emplace(name, kind);
        }
        return 0;
      });
  if (listed != 0) return unreadable(folderPath, std::strerror(listed));
  const auto extraError = [&] {
    return Error(SignatureErrc::signature_folder_extra,
                 quoteName(std::string(folderPath) + "/" + extra->first) + " (" +
                     linux_host::describeKind(extra->second) + ")");
  };
  if (extra && extra->first < kCodeResourcesName) return extraError();

  const std::string_view filePath = linux_host::kCodeResourcesPath;
  ScopedFd file(::openat(folder.get(), kCodeResourcesName, linux_host::kOpenFile));
  if (!file.valid()) {
    return unreadable(filePath, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  }
  if (::fstat(file.get(), &st) != 0) return unreadable(filePath, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return unreadable(filePath, "not a file");
  if (auto safe = checkProtected(st, protection, quoteName(filePath)); !safe) return safe.error();
  if (st.st_nlink != 1) {
    return Error(SignatureErrc::signature_file_linked,
                 quoteName(filePath) + " (" + std::to_string(st.st_nlink) + " links)");
  }
  if (auto mode = checkMode(st, kCodeResourcesMode, filePath); !mode) return mode.error();
  if (extra) return extraError();
  return std::pair{std::move(file), static_cast<uint64_t>(st.st_size)};
}

/// An installed bundle's folder: a link at `bundlePath` is read through to its target, inside
/// the system root.
Result<ScopedFd> openInstalledBundle(std::string_view bundlePath) {
  const std::string shown = "bundle " + quoteName(bundlePath);
  const auto failure = [&](int err) {
    return Error::fromErrno(err, err == ENOTDIR ? shown + " is not a folder" : shown);
  };
  if (bundlePath.empty()) return failure(ENOENT);
  if (bundlePath.front() == '/') {
    auto folder = linux_host::sysroot::open(bundlePath, linux_host::kOpenFolderThroughLink);
    if (!folder) return failure(folder.error().code().value());
    return std::move(folder.value());
  }
  ScopedFd folder(::open(std::string(bundlePath).c_str(), linux_host::kOpenFolderThroughLink));
  if (!folder.valid()) return failure(errno);
  return folder;
}

Result<> meets(const CodeResourcesReader& reader, const CodeRequirement& requirement) {
  const std::string signer = linux_host::signerName(reader.signer());
  if (signer != requirement.signer) {
    return Error(SignatureErrc::other_signer,
                 "signer " + signer + " (required " + requirement.signer + ")");
  }
  if (reader.identifier() != requirement.identifier) {
    return Error(SignatureErrc::other_identifier, "identifier " + quoteName(reader.identifier()) +
                                                      " (required " +
                                                      quoteName(requirement.identifier) + ")");
  }
  return {};
}

Result<> verify(std::string_view bundlePath, const CodeRequirement* requirement,
                const CopiedDigests* copied) {
  const auto bundle = linux_host::openBundle(bundlePath);
  if (!bundle) return bundle.error();
  const auto file = openSignature(bundle.value().get(), bundlePath, nullptr);
  if (!file) return file.error();
  const linux_host::FileSignatureSource source(file.value().first.get(), file.value().second);
  CodeResourcesReader reader(source);
  if (auto opened = reader.open(); !opened) return opened;
  // Someone else's signature costs a comparison; a forged one the hash of its file.
  if (requirement) {
    if (auto met = meets(reader, *requirement); !met) return met;
  }
  if (auto checked = reader.checkSignature(); !checked) return checked;

  const auto walk =
      linux_host::compareBundle(bundle.value().get(), reader, linux_host::processorWorkers(),
                                copied ? &copied->record() : nullptr);
  const Result<>& compared = walk.verdict;
  const std::string identifier = linux_host::bundleIdentifier(walk.infoPlist);
  if (identifier == reader.identifier()) return compared;
  // A new identifier is a difference of Info.plist, and the one worth telling about that file.
  const bool infoPlistFirst =
      compared.ok() || (walk.failedItem == linux_host::kInfoPlistPath &&
                        compared.error().code() == SignatureErrc::file_differs);
  if (!infoPlistFirst) return compared;
  return Error(SignatureErrc::identifier_changed,
               quoteName(linux_host::kInfoPlistPath) + " (CFBundleIdentifier " +
                   quoteName(identifier) + ", signed " + quoteName(reader.identifier()) + ")");
}

}  // namespace

Result<bool> hasCodeSignature(std::string_view bundlePath) {
  const auto bundle = openInstalledBundle(bundlePath);
  if (!bundle) return bundle.error();
  const auto found = findSignatureFolder(bundle.value().get(), nullptr);
  if (!found) return found.error();
  return found.value().has_value();
}

Result<CodeRequirement> designatedRequirement(std::string_view bundlePath) {
  const auto bundle = openInstalledBundle(bundlePath);
  if (!bundle) return bundle.error();
  struct stat st {};
  if (::fstat(bundle.value().get(), &st) != 0) {
    return Error::fromErrno(errno, "bundle " + quoteName(bundlePath));
  }
  const Protection protection{st.st_uid};
  if (auto safe = checkProtected(st, &protection, quoteName(bundlePath)); !safe) {
    return safe.error();
  }
  const auto file = openSignature(bundle.value().get(), bundlePath, &protection);
  if (!file) return file.error();
  const linux_host::FileSignatureSource source(file.value().first.get(), file.value().second);
  CodeResourcesReader reader(source);
  if (auto opened = reader.open(); !opened) return opened.error();
  if (auto checked = reader.checkSignature(); !checked) return checked.error();
  return CodeRequirement{reader.identifier(), linux_host::signerName(reader.signer())};
}

Result<> verifyCodeSignature(std::string_view bundlePath) {
  return verify(bundlePath, nullptr, nullptr);
}

Result<> verifyCodeSignature(std::string_view bundlePath, const CodeRequirement& requirement,
                             const CopiedDigests* copied) {
  return verify(bundlePath, &requirement, copied);
}

}  // namespace platform
