#include "codec/parallel_parse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/match_finder.h"
#include "codec/yaz0_format.h"

namespace {

// How many blocks the workers may run ahead of the stitch: enough to keep
// them busy, few enough that memory stays a few MiB per worker.
constexpr uint64_t kLookaheadPerWorker = 3;
// After a block where the parses did not meet, the next blocks are not
// speculated on; the number doubles with each failure in a row, up to this.
constexpr uint64_t kMaxBackoffBlocks = 64;
// A block whose bytes are at least this share of literals counts as
// incompressible (7/8).
constexpr uint64_t kLiteralShareNumerator = 7;
constexpr uint64_t kLiteralShareDenominator = 8;
// The stitch's finder is started afresh when it would otherwise have to
// index more than this many positions it passed over.
constexpr uint32_t kRestartGap = 2 * WindowSize;

using Item = ParseItem;

// The stitch tries every candidate for at most this many items of a block
// before it turns to its finder.
constexpr uint64_t kTriedItems = 4;

// How often, in input bytes, a worker looks whether the parse was given up.
constexpr uint32_t kStopLookInterval = 16 * 1024;

// The longest run of literals one item holds.
constexpr uint32_t kMaxLiteralRun = 0xFFFF;

// Adds |count| literals to |items|, joined to a run that ends there.
void AddLiterals(std::vector<Item>& items, uint32_t count) {
  while (count > 0) {
    if (items.empty() || items.back().distance != 0 || items.back().length == kMaxLiteralRun) {
      items.push_back(Item{0, 0});
    }
    const uint32_t taken = std::min<uint32_t>(count, kMaxLiteralRun - items.back().length);
    items.back().length = static_cast<uint16_t>(items.back().length + taken);
    count -= taken;
  }
}

// The item a search's result gives: a back-reference, or one literal.
inline Item ItemOf(const Match& match) {
  if (match.length < MinMatchLength) return Item{1, 0};
  return Item{static_cast<uint16_t>(match.length), static_cast<uint16_t>(match.distance)};
}

// The item at |pos| of the greedy parse.
inline Item ItemAt(MatchFinder& finder, uint32_t pos) { return ItemOf(finder.Find(pos)); }

enum class BlockState { kWaiting, kWorking, kDone, kSkipped };

struct Block {
  BlockState state = BlockState::kWaiting;
  std::vector<Item> items;  // the worker's chain from the block's start
};

class ParallelParse {
 public:
  ParallelParse(const uint8_t* input, uint32_t size, const ParallelOptions& options,
                ItemConsumer& consumer, ParallelStats* stats, const std::function<uint32_t()>& lead)
      : lead_(lead),
        input_(input),
        size_(size),
        block_size_(options.blockSize),
        start_(std::min(options.start, size)),
        blocks_((uint64_t{size} - start_ + options.blockSize - 1) / options.blockSize),
        threads_(options.threads),
        consumer_(consumer),
        stats_(stats) {}

  bool Run(std::string* error) {
    std::vector<std::unique_ptr<MatchFinder>> finders;
    for (unsigned t = 0; t <= threads_; ++t) {
      finders.emplace_back(new (std::nothrow) MatchFinder);
      if (!finders.back() || !finders.back()->Reset(input_, size_)) {
        *error = "not enough memory to compress";
        return false;
      }
    }
    state_.assign(static_cast<size_t>(blocks_), Block());
    std::vector<std::thread> workers;
    try {
      for (unsigned t = 0; t < threads_; ++t) {
        workers.emplace_back([this, finder = finders[t + 1].get()] { Work(*finder); });
      }
    } catch (const std::system_error&) {
      Stop();
      for (std::thread& worker : workers) worker.join();
      *error = "cannot start the compression threads";
      return false;
    }
    // The calling thread leads up to where the stitch begins, while the
    // workers start on the blocks.
    const uint32_t from = lead_();
    if (from <= size_) {
      Stitch(*finders[0], std::max(from, start_));
    } else {
      given_up_.store(true, std::memory_order_relaxed);
    }
    Stop();
    for (std::thread& worker : workers) worker.join();
    return true;
  }

 private:
  uint32_t BlockStart(uint64_t k) const {
    return static_cast<uint32_t>(start_ + k * block_size_);
  }
  uint32_t BlockEnd(uint64_t k) const {
    return static_cast<uint32_t>(std::min<uint64_t>(size_, start_ + (k + 1) * block_size_));
  }

  // An empty item buffer, one that was used before where there is one.
  std::vector<Item> TakeBuffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Item> buffer;
    if (!buffers_.empty()) {
      buffer = std::move(buffers_.back());
      buffers_.pop_back();
      buffer.clear();
    } else {
      buffer.reserve(block_size_);
    }
    return buffer;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }

  // A worker: takes the next block in order, unless it is too far ahead of
  // the stitch, and follows the chain from the block's start past its end.
  void Work(MatchFinder& finder) {
    for (;;) {
      uint64_t k;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
          return stopping_ || next_claim_ >= blocks_ ||
                 next_claim_ < stitch_block_ + kLookaheadPerWorker * threads_;
        });
        if (stopping_ || next_claim_ >= blocks_) return;
        k = next_claim_++;
        if (k < skip_until_) {
          state_[k].state = BlockState::kSkipped;
          changed_.notify_all();
          continue;
        }
        state_[k].state = BlockState::kWorking;
      }
      const auto started = std::chrono::steady_clock::now();
      std::vector<Item> items = TakeBuffer();
      finder.RestartAt(BlockStart(k));
      // Literals are kept as runs: incompressible data then takes little
      // memory (fresh pages are costly), and the stitch hands them on whole.
      const uint32_t end = BlockEnd(k);
      uint32_t next_look = BlockStart(k) + kStopLookInterval;
      for (uint32_t pos = BlockStart(k); pos < end;) {
        // A parse given up stops its workers within a few microseconds.
        if (pos >= next_look) {
          if (given_up_.load(std::memory_order_relaxed)) return;
          next_look = pos + kStopLookInterval;
        }
        // Positions that cannot start a match join the run in one go.
        const uint32_t next = finder.SkipLiterals(pos, end);
        if (next > pos) {
          AddLiterals(items, next - pos);
          pos = next;
          if (pos == end) break;
        }
        const Item item = ItemAt(finder, pos);
        if (item.distance == 0) {
          AddLiterals(items, 1);
        } else {
          items.push_back(item);
        }
        pos += item.length;
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::lock_guard<std::mutex> lock(mutex_);
      stats_->workerSeconds += seconds;
      state_[k].items = std::move(items);
      state_[k].state = BlockState::kDone;
      changed_.notify_all();
    }
  }

  // The stitch's own item at |pos|: the first few of a block by trying
  // every candidate (the stitch mostly needs one or two before the parses
  // meet, and its finder would first have to clear its tables and index
  // the window), the others from its finder.
  Item OwnItem(MatchFinder& finder, uint32_t pos, uint64_t own_in_block) {
    Item item;
    if (pos - finder_from_ > kRestartGap && own_in_block < kTriedItems) {
      item = ItemOf(TryEveryCandidate(pos));
    } else {
      if (pos - finder_from_ > kRestartGap) finder.RestartAt(pos);
      finder_from_ = pos;
      item = ItemAt(finder, pos);
    }
    ++stats_->stitchItems;
    stats_->stitchBytes += item.length;
    return item;
  }

  // The longest match at |pos| (the nearest among equals), trying the 4096
  // candidates one by one.
  Match TryEveryCandidate(uint32_t pos) const {
    const uint32_t limit = std::min<uint32_t>(MaxMatchLength, size_ - pos);
    Match best{0, 0};
    if (limit < MinMatchLength) return best;
    const uint32_t farthest = std::min<uint32_t>(pos, WindowSize);
    for (uint32_t distance = 1; distance <= farthest; ++distance) {
      const uint8_t* candidate = input_ + pos - distance;
      // Longer than the best only if it matches at the best's length too.
      const uint32_t at = std::max<uint32_t>(best.length, MinMatchLength - 1);
      if (candidate[at] != input_[pos + at] || candidate[0] != input_[pos]) continue;
      uint32_t length = 0;
      while (length < limit && candidate[length] == input_[pos + length]) ++length;
      if (length >= MinMatchLength && length > best.length) best = Match{length, distance};
      if (best.length == limit) break;
    }
    return best;
  }

  void Emit(uint32_t pos, const Item& item) { consumer_.Items(pos, &item, 1); }

  void Stitch(MatchFinder& finder, uint32_t from) {
    uint32_t pos = from;
    uint64_t backoff = 1;
    for (uint64_t k = 0; k < blocks_; ++k) {
      Block block;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        stitch_block_ = k;
        changed_.notify_all();
        changed_.wait(lock, [&] {
          return state_[k].state == BlockState::kDone ||
                 state_[k].state == BlockState::kSkipped;
        });
        block = std::move(state_[k]);
        state_[k].items = std::vector<Item>();
        // Gives the last block's items back: their pages stay in use.
        if (spent_.capacity() > 0) buffers_.push_back(std::move(spent_));
      }
      const auto started = std::chrono::steady_clock::now();
      struct Busy {  // counts the stitch's time on this block, however it ends
        std::chrono::steady_clock::time_point started;
        double* total;
        ~Busy() {
          *total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
      } busy{started, &stats_->stitchSeconds};
      ++stats_->blocks;
      const uint32_t end = BlockEnd(k);
      if (block.state == BlockState::kSkipped) {
        while (pos < end) {
          const Item item = OwnItem(finder, pos, kTriedItems);
          Emit(pos, item);
          pos += item.length;
        }
        continue;
      }
      // Follow the true chain until it stands where the worker's did.
      const std::vector<Item>& items = block.items;
      size_t j = 0;
      uint32_t item_pos = BlockStart(k);  // where items[j] starts
      bool met = false;
      uint64_t own = 0;
      while (pos < end) {
        // The worker stood on |pos| if an item starts there or a run of
        // literals covers it.
        while (j < items.size() &&
               item_pos + (items[j].distance == 0 ? items[j].length : 1u) <= pos) {
          item_pos += items[j].length;
          ++j;
        }
        if (j < items.size() && item_pos <= pos) {
          met = true;
          break;
        }
        const Item item = OwnItem(finder, pos, own);
        Emit(pos, item);
        pos += item.length;
        ++own;
      }
      if (met) {
        if (item_pos < pos) {  // inside a run: the rest of the run first
          const Item rest{static_cast<uint16_t>(item_pos + items[j].length - pos), 0};
          Emit(pos, rest);
          pos += rest.length;
          ++j;
        }
        consumer_.Items(pos, items.data() + j, items.size() - j);
        uint64_t literal_bytes = 0;
        for (const Item& item : items) {
          literal_bytes += item.distance == 0 ? item.length : 0;
        }
        for (size_t rest = j; rest < items.size(); ++rest) pos += items[rest].length;
        spent_ = std::move(block.items);
        ++stats_->blocksTaken;
        ++stats_->meetings;
        stats_->itemsBeforeMeeting += own;
        // Data that does not compress is found quickly and handed on
        // slowly, a literal at a time: the stitch is the bottleneck there,
        // and workers beside it only slow it down. Such blocks back off
        // like failures.
        if (literal_bytes * kLiteralShareDenominator >= uint64_t{block_size_} * kLiteralShareNumerator) {
          std::lock_guard<std::mutex> lock(mutex_);
          skip_until_ = std::max(skip_until_, k + 1 + backoff);
          backoff = std::min(backoff * 2, kMaxBackoffBlocks);
        } else {
          backoff = 1;
        }
      } else if (own > 0) {
        // The parses marched side by side: stop speculating for a while.
        std::lock_guard<std::mutex> lock(mutex_);
        skip_until_ = std::max(skip_until_, k + 1 + backoff);
        backoff = std::min(backoff * 2, kMaxBackoffBlocks);
      }
    }
  }

  const std::function<uint32_t()>& lead_;
  const uint8_t* input_;
  uint32_t size_;
  uint32_t block_size_;
  uint32_t start_;
  uint64_t blocks_;
  unsigned threads_;
  ItemConsumer& consumer_;
  ParallelStats* stats_;
  uint32_t finder_from_ = 0;  // the last position the stitch's finder saw

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> state_;
  std::vector<std::vector<Item>> buffers_;  // item buffers to use again
  std::vector<Item> spent_;                 // the stitch's last used buffer
  uint64_t next_claim_ = 0;
  uint64_t stitch_block_ = 0;
  uint64_t skip_until_ = 0;
  bool stopping_ = false;
  std::atomic<bool> given_up_{false};  // read by the workers without the lock
};

}  // namespace

bool ParseGreedyInParallel(const uint8_t* input, uint32_t size,
                           const ParallelOptions& options, ItemConsumer& consumer,
                           ParallelStats* stats, std::string* error,
                           const std::function<uint32_t()>& lead) {
  ParallelStats ignored;
  const std::function<uint32_t()> from_start = [&options] { return options.start; };
  ParallelParse parse(input, size, options, consumer, stats ? stats : &ignored,
                      lead ? lead : from_start);
  return parse.Run(error);
}
