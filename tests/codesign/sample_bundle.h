// Bundles for the code signature tests: a sample with every kind of item a bundle holds, and a
// snapshot of a tree to tell that a refused run changed nothing.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace codesign_test {

namespace fs = std::filesystem;

/// An XML Info.plist with `identifier` as CFBundleIdentifier (none when it is empty), and
/// `extraKey` as one more key when given.
std::string infoPlist(const std::string& identifier, const std::string& extraKey = {});

/// Makes a bundle at `bundle` (which must not exist): Info.plist, an executable and a set-id
/// helper, nested folders, an empty folder and an empty file, a read-only file, a file larger
/// than one read, names with spaces, "%", non-ASCII bytes and bytes that are not UTF-8, and
/// links (relative, absolute, dangling, a framework's Versions/Current).
void makeBundle(const fs::path& bundle, const std::string& identifier = "com.example.app");

/// Each item below `top` (relative path) with its kind, mode and data or target, links not
/// followed. Times are left out.
std::map<std::string, std::string> snapshot(const fs::path& top);

/// Replaces the byte at `offset` of the file `path` with its complement, in place.
void flipByte(const fs::path& path, size_t offset);

}  // namespace codesign_test
