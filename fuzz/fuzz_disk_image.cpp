// Fuzzes the image reader of `hdiutil attach`: each input is written as an image file and
// extracted into an empty folder. Beyond not crashing, nothing may appear outside that folder,
// and an image is accepted only when its bytes match the digest in its end record.
//
// Nearly every mutation breaks the digest, and the reader checks it only after extracting, so
// the entries are fuzzed all the same; but an input whose last bytes hold an end record is also
// tried with that record's digest made right, so that the inputs the reader accepts are
// fuzzed too.
//
// Speed: the files live in memory (fuzz_support.h), the image file is made anew for each
// input rather than truncated, and the reader runs with the fewest writer threads it has,
// which still drives every path of the threaded writers.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "disk_image.h"
#include "fuzz_support.h"
#include "platform/posix/file_descriptor.h"

namespace fs = std::filesystem;

namespace {

// The end of an image of layout 2: the end record "hdiutil-image end\nsha256 <64 hex>\n",
// padded to 512 bytes, then two zero blocks. The digest covers every byte before it.
constexpr size_t kTailBytes = 512 + 1024;
constexpr std::string_view kRecordHead = "hdiutil-image end\nsha256 ";
constexpr size_t kHexDigits = 64;

fs::path g_base;  // holds the image file and the volume folder, nothing else

std::string hexOf(const unsigned char* digest, unsigned int size) {
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

/// The digest of layout 2: the SHA-256 of the SHA-256 digests of each MiB of `bytes`.
std::string imageDigestHex(std::string_view bytes) {
  constexpr size_t kChunk = size_t{1024} * 1024;
  std::string digests;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const auto chunk = bytes.substr(at, kChunk);
    if (EVP_Digest(chunk.data(), chunk.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
      std::abort();
    }
    digests.append(reinterpret_cast<const char*>(digest), size);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(digests.data(), digests.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return hexOf(digest, size);
}

/// Where the digest of the end record is in `image`, when its last bytes hold one.
bool findDigest(std::string_view image, size_t& at) {
  if (image.size() < kTailBytes) return false;
  const size_t record = image.size() - kTailBytes;
  if (image.substr(record, kRecordHead.size()) != kRecordHead) return false;
  at = record + kRecordHead.size();
  return true;
}

/// Whether `image` ends as create ends an image, its digest aside.
bool endsAsAnImage(std::string_view image) {
  size_t at = 0;
  if (!findDigest(image, at)) return false;
  return image.substr(at + kHexDigits + 1).find_first_not_of('\0') == std::string_view::npos &&
         image[at + kHexDigits] == '\n';
}

/// Extracts `image` into an empty volume folder and checks what the reader did.
void extractAndCheck(const std::string& image) {
  const fs::path imagePath = g_base / "image.dmg";
  const fs::path volume = g_base / "volume";
  (void)::unlink(imagePath.c_str());
  {
    const platform::posix::ScopedFd out(
        ::open(imagePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!out.valid() || platform::posix::writeAll(out.get(), image) != 0) std::abort();
  }
  std::error_code ec;
  fs::create_directory(volume, ec);
  if (ec) std::abort();

  hdiutil::Warnings warnings;
  const bool accepted = hdiutil::extractImage(imagePath.string(), volume.string(), &warnings,
                                              hdiutil::kMinExtractWorkers)
                            .ok();

  size_t at = 0;
  if (accepted && (!endsAsAnImage(image) || !findDigest(image, at) ||
                   image.substr(at, kHexDigits) != imageDigestHex(std::string_view(image).substr(
                                                       0, image.size() - kTailBytes)))) {
    (void)std::fprintf(stderr, "an image that does not match its digest was accepted\n");
    std::abort();
  }
  for (const auto& entry : fs::directory_iterator(g_base)) {
    const auto name = entry.path().filename();
    if (name != "image.dmg" && name != "volume") {
      (void)std::fprintf(stderr, "the image wrote outside its volume: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  // Extracted folders may have taken modes that keep their contents in; root removes them all
  // the same, anyone else opens them up first.
  fs::remove_all(volume, ec);
  if (ec) {
    for (auto it = fs::recursive_directory_iterator(volume, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Never following a link: its target may be anything, or too long to look at.
      std::error_code looked;
      if (fs::is_directory(it->symlink_status(looked))) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, looked);
      }
    }
    fs::permissions(volume, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(volume, ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_base = fuzz::makeWorkFolder("fuzz-disk-image");
  // Paths in the image resolve inside this root, whatever the environment says.
  setenv("UPDATER_SYSROOT", g_base.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  extractAndCheck(image);
  size_t at = 0;
  if (findDigest(image, at)) {
    const std::string right = imageDigestHex(std::string_view(image).substr(0, size - kTailBytes));
    if (image.compare(at, kHexDigits, right) != 0) {
      image.replace(at, kHexDigits, right);
      extractAndCheck(image);
    }
  }
  return 0;
}
