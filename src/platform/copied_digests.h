// What a copy learnt of the files it wrote, handed by its caller to the signature check of that
// same copy so that the check need not read those files again. Portable interface; what it holds
// is the platform's own.
//
// FileManager::copyItem fills one (file_manager.h), verifyCodeSignature takes it
// (code_signature.h); nothing else passes from the copy to the check. The check takes a digest
// for a file only while it is provably the very file the copy wrote, as the copy left it (on
// Linux: the same device and inode, with the same change time, which every write, truncation,
// change of mode, owner, times or attributes moves on); it reads any other file, and one changed
// since, as it would without this. An empty one (as made, or on a platform whose copy takes no
// digests, such as macOS) only means that every file is read.
#pragma once

#include <memory>

namespace platform {

/// The digests one copy took of the files it wrote, as it wrote them; a copy given one it has
/// filled before drops what the earlier copy put there. The platform's copy and check may fill
/// and read it from several threads at once; it moves from the copy to the check, never shared
/// with another copy at the same time.
class CopiedDigests {
 public:
  CopiedDigests();
  ~CopiedDigests();
  CopiedDigests(const CopiedDigests&) = delete;
  CopiedDigests& operator=(const CopiedDigests&) = delete;

  /// What the platform keeps: defined, and used, by the platform layer alone.
  class Record;
  Record& record() { return *record_; }
  const Record& record() const { return *record_; }

 private:
  std::unique_ptr<Record> record_;
};

}  // namespace platform
