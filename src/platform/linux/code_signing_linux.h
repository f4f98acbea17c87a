// Signing bundles on a Linux host, and the signing key's files (what signing and checking share
// of a bundle is in bundle_files_linux.h). Private to the Linux platform layer and its tools (the
// `codesign` tool signs; the updater only checks, through platform/code_signature.h).
//
// Paths are as the updater and the tools take them: absolute ones inside the system root,
// relative ones from the working folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/linux/bundle_files_linux.h"
#include "platform/linux/signing_key_openssl.h"
#include "platform/posix/file_descriptor.h"

namespace platform::linux_host {

/// Reads the Ed25519 private key in the PEM file at `keyPath`. Fails with an OS error when it
/// cannot be read (EISDIR for a folder), or with SignatureErrc::not_a_signing_key.
Result<SigningKey> readSigningKeyFile(std::string_view keyPath);

/// Makes a new key and writes it, as PEM, to a new file at `keyPath` of mode 0600. Fails with
/// EEXIST when anything is there, a dangling link included; a file it began and could not
/// finish is removed.
Result<SigningKey> createSigningKeyFile(std::string_view keyPath);

/// Signs the bundle at `bundlePath` with `key`: writes Contents/_CodeSignature/CodeResources
/// (format version 2; making the folder when needed), replacing an earlier signature, and gives
/// the folder mode 0755 and the file 0644, as a check requires. The new file is written beside
/// and renamed into place, so that on any failure the bundle is as it was. Fails with
/// SignatureErrc::signature_folder_extra when that folder holds anything but CodeResources,
/// unsupported_item for an item no signature covers, ENOENT when the bundle has no Contents
/// folder, ENOTDIR when Contents or Contents/_CodeSignature is not a folder, or with the OS
/// error that stopped it.
Result<> signBundle(const SigningKey& key, std::string_view bundlePath);

}  // namespace platform::linux_host
