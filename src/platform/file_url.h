// File URLs and their path arithmetic. Portable.
//
// Where the meaning differs from the platform's URLs: these are plain path strings, never
// resolved against the file system (no link is followed, no "~" or "." is expanded), and a
// folder's URL has no trailing separator.
#pragma once

#include <string>
#include <string_view>

namespace platform {

/// An absolute file path held as a URL: the arithmetic callers do on paths.
class FileURL {
 public:
  /// A URL for `path`; trailing separators are dropped ("/" stays "/").
  static FileURL fromPath(std::string_view path);

  /// The path back, without a trailing separator.
  const std::string& path() const { return path_; }

  /// This URL with one more component.
  FileURL appending(std::string_view component) const;
  /// The containing folder ("/" for "/" and for a top-level item).
  FileURL deletingLastPathComponent() const;
  /// This URL without its last extension: "a-1.2.dmg" becomes "a-1.2"; a name that
  /// starts with its only dot (".hidden") has no extension.
  FileURL deletingPathExtension() const;
  /// The final name ("/" for the root).
  std::string lastPathComponent() const;

  bool operator==(const FileURL&) const = default;

 private:
  explicit FileURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace platform
