// Whole files.
#include "files.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace testsupport {
namespace {

void setMode(const fs::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) {
    throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
  }
}

}  // namespace

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void writeFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  writeFile(path, bytes);
  setMode(path, mode);
}

void copyFile(const fs::path& from, const fs::path& to, mode_t mode) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  setMode(to, mode);
}

}  // namespace testsupport
