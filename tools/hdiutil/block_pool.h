// A few large blocks of bytes, reused: one thread takes a block, and whichever thread drops
// the last reference to it gives it back. The most blocks there may be bounds the memory of
// whatever reads or writes an image through them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace hdiutil {

struct Block {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;      ///< bytes in use
  uint64_t offset = 0;  ///< where they lie in the image
};

class BlockPool {
 public:
  /// Blocks of `blockBytes` bytes, at most `maxBlocks` of them.
  BlockPool(size_t blockBytes, size_t maxBlocks) : blockBytes_(blockBytes), maxBlocks_(maxBlocks) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  size_t blockBytes() const { return blockBytes_; }

  /// A free block, made while fewer than the most are made, else once one is given back.
  /// Every block must be back before the pool goes.
  std::shared_ptr<Block> take();

 private:
  const size_t blockBytes_;
  const size_t maxBlocks_;
  std::mutex lock_;
  std::condition_variable given_;
  std::vector<std::unique_ptr<Block>> blocks_;  ///< every block made
  std::vector<Block*> free_;
};

}  // namespace hdiutil
