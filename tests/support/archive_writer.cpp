// Archives and disk images of ours written by hand.
#include "archive_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

struct FileClose {
  void operator()(std::FILE* f) const { (void)std::fclose(f); }  // only after a failure
};

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Layout 2 of an image: the end entry's data is "hdiutil-image end\nsha256 <hex>\n", where
// the digest is the SHA-256 of the SHA-256 digests of each MiB (the last one shorter) of every
// byte before that data.
constexpr const char* kMarkerName = ".hdiutil-image";
constexpr size_t kEndRecordBytes = 90;
constexpr size_t kChunkBytes = size_t{1024} * 1024;

using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;

Digest newSha256() {
  Digest d(EVP_MD_CTX_new());
  if (!d || EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot set up SHA-256");
  }
  return d;
}

std::string finishRaw(EVP_MD_CTX* ctx) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, bytes, &size);
  return std::string(reinterpret_cast<const char*>(bytes), size);
}

/// The file an archive goes to, with the digest of everything written to it so far.
struct Output {
  std::unique_ptr<std::FILE, FileClose> file;
  Digest chunk = newSha256();
  size_t inChunk = 0;
  std::string chunkDigests;  ///< of the whole chunks so far, one after the other

  static la_ssize_t write(archive*, void* self, const void* data, size_t size) {
    auto* out = static_cast<Output*>(self);
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t done = 0; done < size;) {
      const size_t n = std::min(size - done, kChunkBytes - out->inChunk);
      EVP_DigestUpdate(out->chunk.get(), bytes + done, n);
      out->inChunk += n;
      done += n;
      if (out->inChunk == kChunkBytes) {
        out->chunkDigests += finishRaw(out->chunk.get());
        out->chunk = newSha256();
        out->inChunk = 0;
      }
    }
    return std::fwrite(data, 1, size, out->file.get()) == size ? static_cast<la_ssize_t>(size) : -1;
  }

  /// The digest of all written so far, in lower-case hex; writing may go on.
  std::string hexDigest() const {
    std::string all = chunkDigests;
    if (inChunk > 0) {
      Digest copy = newSha256();
      EVP_MD_CTX_copy_ex(copy.get(), chunk.get());
      all += finishRaw(copy.get());
    }
    Digest top = newSha256();
    EVP_DigestUpdate(top.get(), all.data(), all.size());
    std::string hex;
    for (const unsigned char b : finishRaw(top.get())) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    return hex;
  }
};

void describe(archive_entry* e, const ArchiveEntry& spec) {
  archive_entry_set_pathname(e, spec.path.c_str());
  archive_entry_set_mtime(e, 1000000000, 0);
  switch (spec.kind) {
    case ArchiveEntry::Kind::file:
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(spec.data.size()));
      break;
    case ArchiveEntry::Kind::imageEnd:
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(kEndRecordBytes));
      break;
    case ArchiveEntry::Kind::folder:
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
      break;
    case ArchiveEntry::Kind::symlink:
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, spec.link.c_str());
      break;
    case ArchiveEntry::Kind::hardlink:
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_hardlink(e, spec.link.c_str());
      archive_entry_set_size(e, 0);
      break;
    case ArchiveEntry::Kind::charDevice:
      archive_entry_set_filetype(e, AE_IFCHR);
      archive_entry_set_perm(e, 0666);
      archive_entry_set_rdev(e, makedev(1, 3));
      break;
  }
  for (const auto& [name, value] : spec.xattrs) {
    archive_entry_xattr_add_entry(e, name.c_str(), value.data(), value.size());
  }
}

}  // namespace

ArchiveEntry fileEntry(std::string path, std::string data) {
  return {ArchiveEntry::Kind::file, std::move(path), std::move(data), {}, {}};
}
ArchiveEntry folderEntry(std::string path) {
  return {ArchiveEntry::Kind::folder, std::move(path), {}, {}, {}};
}
ArchiveEntry symlinkEntry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::symlink, std::move(path), {}, std::move(target), {}};
}
ArchiveEntry hardlinkEntry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::hardlink, std::move(path), {}, std::move(target), {}};
}

void writeArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries, int format,
                  bool gzip) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  Output out;
  out.file.reset(std::fopen(file.c_str(), "wb"));
  if (!out.file) throw std::runtime_error("cannot write " + file.string());
  std::unique_ptr<archive, ArchiveWriteFree> a(archive_write_new());
  const auto failed = [&](const std::string& what) {
    const char* why = archive_error_string(a.get());
    return std::runtime_error(what + ": " + (why ? why : "unknown error"));
  };
  // Unblocked, so that each header reaches the file (and the digest) as it is written.
  if (archive_write_set_format(a.get(), format) != ARCHIVE_OK ||
      (gzip && archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &out, nullptr, &Output::write, nullptr, nullptr) != ARCHIVE_OK) {
    throw failed("cannot write " + file.string());
  }
  for (const auto& spec : entries) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    describe(e.get(), spec);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) {
      throw failed("cannot write entry " + spec.path);
    }
    const std::string data = spec.kind == ArchiveEntry::Kind::imageEnd
                                 ? "hdiutil-image end\nsha256 " + out.hexDigest() + "\n"
                                 : spec.data;
    if (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) !=
                             static_cast<la_ssize_t>(data.size())) {
      throw failed("cannot write the data of " + spec.path);
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw failed("cannot finish " + file.string());
  // Closed here, not by the deleter, so that a write the close reports lost is not missed.
  if (std::fclose(out.file.release()) != 0)
    throw std::runtime_error("cannot write " + file.string());
}

std::vector<ArchiveEntry> imageEntries(const std::string& volumeName,
                                       std::vector<ArchiveEntry> contents, ImageFraming framing) {
  const std::string layout = framing == ImageFraming::firstLayout ? "1" : "2";
  std::vector<ArchiveEntry> entries{
      fileEntry(kMarkerName, "hdiutil-image " + layout + "\nvolume-name " + volumeName + "\n")};
  for (auto& c : contents) entries.push_back(std::move(c));
  switch (framing) {
    case ImageFraming::whole:
      entries.push_back({ArchiveEntry::Kind::imageEnd, kMarkerName, {}, {}, {}});
      break;
    case ImageFraming::firstLayout:
      entries.push_back(fileEntry(kMarkerName, "hdiutil-image end\n"));
      break;
    case ImageFraming::withoutEnd: break;
  }
  return entries;
}

void writeImage(const fs::path& file, const std::string& volumeName,
                std::vector<ArchiveEntry> contents) {
  writeArchive(file, imageEntries(volumeName, std::move(contents)),
               ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE);
}

}  // namespace testsupport
