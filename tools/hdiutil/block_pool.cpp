// Reused blocks of bytes.
#include "block_pool.h"

namespace hdiutil {

std::shared_ptr<Block> BlockPool::take() {
  std::unique_lock<std::mutex> hold(lock_);
  if (free_.empty() && blocks_.size() < maxBlocks_) {
    blocks_.push_back(std::make_unique<Block>());
    blocks_.back()->bytes.reset(new char[blockBytes_]);
    free_.push_back(blocks_.back().get());
  }
  given_.wait(hold, [&] { return !free_.empty(); });
  Block* block = free_.back();
  free_.pop_back();
  block->size = 0;
  block->offset = 0;
  return std::shared_ptr<Block>(block, [this](Block* b) {
    {
      std::lock_guard<std::mutex> giveBack(lock_);
      free_.push_back(b);
    }
    given_.notify_one();
  });
}

}  // namespace hdiutil
