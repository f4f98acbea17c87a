// File URLs and their path arithmetic. Portable.
#include "platform/file_url.h"

namespace platform {

FileURL FileURL::fromPath(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return FileURL(std::move(p));
}

FileURL FileURL::appending(std::string_view component) const {
  std::string c(component);
  while (!c.empty() && c.front() == '/') c.erase(c.begin());
  if (c.empty()) return *this;
  if (path_.empty() || path_.back() == '/') return fromPath(path_ + c);
  return fromPath(path_ + "/" + c);
}

FileURL FileURL::deletingLastPathComponent() const {
  const auto slash = path_.rfind('/');
  if (slash == std::string::npos) return FileURL(std::string());
  if (slash == 0) return FileURL("/");
  return FileURL(path_.substr(0, slash));
}

FileURL FileURL::deletingPathExtension() const {
  const auto slash = path_.rfind('/');
  const auto nameStart = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = path_.rfind('.');
  if (dot == std::string::npos || dot <= nameStart || dot + 1 == path_.size()) return *this;
  return FileURL(path_.substr(0, dot));
}

std::string FileURL::lastPathComponent() const {
  if (path_ == "/") return path_;
  const auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

}  // namespace platform
