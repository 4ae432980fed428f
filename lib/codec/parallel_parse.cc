// SPDX-License-Identifier: MIT
#include "codec/parallel_parse.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "codec/greedy_parse.h"
#include "codec/match_finder.h"
#include "codec/yaz0_format.h"
#include "common/numbers.h"

namespace {

// How many blocks the workers may run ahead of the stitch: enough to keep
// them busy, few enough that memory stays a few MiB per worker.
constexpr uint64_t kLookaheadPerWorker = 3;
// After a block where the parses did not meet, the next blocks are not
// speculated on; the number doubles with each failure in a row, up to this.
// Kept short: in data where stretches that do not compress alternate with
// ones that do (a tar of documentation, many of its files gzipped), a
// long pause leaves the compressible ones to the stitch alone (two cores
// on the first 32 MiB of such a tar: 1.04 times one core with 64, 1.31
// with 2, and no more CPU time in all).
constexpr uint64_t kMaxBackoffBlocks = 2;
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

// The item a search's result gives: a back-reference, or one literal.
inline Item ItemOf(const Match& match) {
  if (match.length < MinMatchLength) return Item{1, 0};
  return Item{static_cast<uint16_t>(match.length), static_cast<uint16_t>(match.distance)};
}

// The item at |pos| of the greedy parse.
inline Item ItemAt(MatchFinder& finder, uint32_t pos) { return ItemOf(finder.Find(pos)); }

// Consecutive pieces of one block, each rounded to whole pages (so that no
// two threads' tables share a page), handed out in turn up to |end|; the
// block is given back as a whole by its holder.
struct Carving {
  uint8_t* next;
  uint8_t* end;
};
constexpr size_t kCarvedPage = 4096;
constexpr size_t RoundToPage(size_t size) {
  return static_cast<size_t>(AlignUp(size, kCarvedPage));
}
uint8_t* CarvePiece(void* context, size_t size) {
  Carving* carving = static_cast<Carving*>(context);
  const size_t rounded = RoundToPage(size);
  if (static_cast<size_t>(carving->end - carving->next) < rounded) return nullptr;
  uint8_t* piece = carving->next;
  carving->next += rounded;
  return piece;
}
void KeepPiece(void*, uint8_t*, size_t) {}

// A worker's items from its block's start, in the stream's form but for the
// groups (see EncodedItems), in a slot of the parse's buffer memory. The
// slots hold the most a block can give and are not cleared: only the pages
// written are ever touched.
class EncodedBlock {
 public:
  // The bytes a slot takes for blocks of |block_size|.
  static size_t SlotSize(uint32_t block_size) {
    return Round(BytesSize(block_size)) + 2 * Round(BitsSize(block_size)) +
           Round(MarksSize(block_size) * sizeof(ItemMark));
  }
  // Takes the slot at |slot| (aligned for ItemMark).
  void Attach(uint8_t* slot, uint32_t block_size) {
    slot_.reset(slot);
    bytes_ = slot;
    slot += Round(BytesSize(block_size));
    flags_ = slot;
    slot += Round(BitsSize(block_size));
    wide_ = slot;
    slot += Round(BitsSize(block_size));
    marks_ = reinterpret_cast<ItemMark*>(slot);
  }
  bool attached() const { return slot_ != nullptr; }

  void Begin(const uint8_t* input) {
    input_ = input;
    count_ = 0;
    offset_ = 0;
    literals_ = 0;
    flag_bits_ = 0;
    wide_bits_ = 0;
  }

  // The items of the greedy parse, as ParseGreedy tells them.
  // |count| literals from input position |pos| on: their bytes, their marks
  // and their bits a byte at a time where the run covers whole bytes.
  void Literals(uint32_t pos, uint32_t count) {
    std::memcpy(bytes_ + offset_, input_ + pos, count);
    // The fields are read after the copy, into locals: bytes written through
    // a byte pointer could be any of them.
    size_t n = count_;
    const uint32_t offset = offset_;
    constexpr size_t kPerMark = EncodedItems::kItemsPerMark;
    for (size_t m = (n + kPerMark - 1) / kPerMark; m * kPerMark < n + count; ++m) {
      const uint32_t into = static_cast<uint32_t>(m * kPerMark - n);
      marks_[m] = ItemMark{offset + into, pos + into};
    }
    uint32_t flag_bits = flag_bits_;
    uint32_t wide_bits = wide_bits_;
    uint32_t left = count;
    for (; left > 0 && n % 8 != 0; --left) {  // up to a whole byte of bits
      flag_bits = flag_bits << 1 | 1;
      wide_bits <<= 1;
      if (++n % 8 == 0) {
        flags_[n / 8 - 1] = static_cast<uint8_t>(flag_bits);
        wide_[n / 8 - 1] = static_cast<uint8_t>(wide_bits);
      }
    }
    if (left >= 8) {  // whole bytes
      std::memset(flags_ + n / 8, 0xFF, left / 8);
      std::memset(wide_ + n / 8, 0, left / 8);
      n += left / 8 * 8;
      left %= 8;
    }
    // The rest waits in the bits of the byte being filled.
    flag_bits_ = flag_bits << left | ((1u << left) - 1);
    wide_bits_ = wide_bits << left;
    count_ = n + left;
    offset_ = offset + count;
    literals_ += count;
  }

  void BeforeSearch(uint32_t) {}
  void Literal(uint32_t pos) {
    bytes_[offset_] = input_[pos];
    ++literals_;
    AddItem(pos, 1, 1, false);
  }
  // The back-reference |match| at input position |pos|.
  void Reference(uint32_t pos, const Match& match) {
    const size_t size = PutReference(bytes_ + offset_, match.distance, match.length);
    AddItem(pos, static_cast<uint32_t>(size), 0, size == 3);
  }

  // Completes the bits; |end| is where the last item ends.
  void Finish(uint32_t end) {
    if (count_ % 8 != 0) {
      const int unused = static_cast<int>(8 - count_ % 8);
      flags_[count_ / 8] = static_cast<uint8_t>(flag_bits_ << unused);
      wide_[count_ / 8] = static_cast<uint8_t>(wide_bits_ << unused);
    }
    flags_[count_ / 8 + 1] = 0;  // read, never used, by ItemBits8
    wide_[count_ / 8 + 1] = 0;
    end_ = end;
  }

  EncodedItems View() const {
    return EncodedItems{bytes_, flags_, wide_, marks_, count_, end_};
  }
  uint64_t literals() const { return literals_; }

 private:
  // Room past the last item for the group copy's fixed 24 bytes.
  static constexpr size_t kPadding = 32;

  void Mark(uint32_t pos) {
    marks_[count_ / EncodedItems::kItemsPerMark] = ItemMark{offset_, pos};
  }
  void AddItem(uint32_t pos, uint32_t size, uint32_t flag, bool wide) {
    if (count_ % EncodedItems::kItemsPerMark == 0) Mark(pos);
    offset_ += size;
    flag_bits_ = flag_bits_ << 1 | flag;
    wide_bits_ = wide_bits_ << 1 | static_cast<uint32_t>(wide);
    if (++count_ % 8 == 0) {
      flags_[count_ / 8 - 1] = static_cast<uint8_t>(flag_bits_);
      wide_[count_ / 8 - 1] = static_cast<uint8_t>(wide_bits_);
    }
  }

  // Every item's bytes are at most as many as the input bytes it covers,
  // and the last item reaches at most a match's length past the block.
  static size_t BytesSize(uint32_t block_size) {
    return size_t{block_size} + MaxMatchLength + kPadding;
  }
  static size_t BitsSize(uint32_t block_size) { return size_t{block_size} / 8 + 2; }
  static size_t MarksSize(uint32_t block_size) {
    return block_size / EncodedItems::kItemsPerMark + 2;
  }
  static size_t Round(size_t size) { return static_cast<size_t>(AlignUp(size, 64)); }

  // The slot, held: a move leaves the source without it (the memory is the
  // parse's, so nothing is freed).
  struct Unowned {
    void operator()(uint8_t*) const {}
  };
  std::unique_ptr<uint8_t, Unowned> slot_;
  uint8_t* bytes_ = nullptr;
  uint8_t* flags_ = nullptr;
  uint8_t* wide_ = nullptr;
  ItemMark* marks_ = nullptr;
  const uint8_t* input_ = nullptr;
  size_t count_ = 0;
  uint32_t offset_ = 0;
  uint32_t end_ = 0;
  uint64_t literals_ = 0;
  uint32_t flag_bits_ = 0;
  uint32_t wide_bits_ = 0;
};

enum class BlockState { kWaiting, kWorking, kDone, kSkipped };

struct Block {
  BlockState state = BlockState::kWaiting;
  EncodedBlock items;  // the worker's chain from the block's start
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
        memory_(options.memory),
        consumer_(consumer),
        stats_(stats) {}

  bool Run(std::string* error) {
    // One block holds every finder's tables and the workers' items: one
    // block for each would take a large page each (2 MiB for a finder's
    // 0.7 MiB), every one of them fresh memory the kernel clears.
    // The workers' items: a slot for every block a worker may hold, every
    // block done ahead of the stitch, the stitch's block and its last one.
    const size_t slots = (kLookaheadPerWorker + 1) * threads_ + 2;
    const size_t slot_size = EncodedBlock::SlotSize(block_size_);
    const size_t finder_size = RoundToPage(MatchFinder::TableBytes());
    TableBlock memory;
    if (!memory.Take(memory_, (threads_ + 1) * finder_size + slots * slot_size)) {
      *error = "not enough memory to compress";
      return false;
    }
    // The finders take their tables from it in turn (it comes zeroed, as
    // their tables must).
    Carving carving{memory.get(), memory.get() + (threads_ + 1) * finder_size};
    const TableMemory carved{CarvePiece, KeepPiece, &carving};
    std::vector<std::unique_ptr<MatchFinder>> finders;
    for (unsigned t = 0; t <= threads_; ++t) {
      finders.emplace_back(new (std::nothrow) MatchFinder);
      if (!finders.back() || !finders.back()->Reset(input_, size_, &carved)) {
        *error = "not enough memory to compress";
        return false;
      }
    }
    buffers_.resize(slots);
    for (size_t i = 0; i < slots; ++i) {
      buffers_[i].Attach(carving.end + i * slot_size, block_size_);
    }
    state_ = std::vector<Block>(static_cast<size_t>(blocks_));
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

  double Now() const {
    if (stats_->clock != nullptr) return stats_->clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  // A free slot for a worker's items; one without a slot where none is
  // free (the stitch then parses that block itself).
  EncodedBlock TakeBuffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (buffers_.empty()) return EncodedBlock();
    EncodedBlock buffer = std::move(buffers_.back());
    buffers_.pop_back();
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
      const double started = Now();
      EncodedBlock items = TakeBuffer();
      if (!items.attached()) {  // the stitch parses the block itself
        std::lock_guard<std::mutex> lock(mutex_);
        state_[k].state = BlockState::kSkipped;
        changed_.notify_all();
        continue;
      }
      items.Begin(input_);
      finder.RestartAt(BlockStart(k));
      const uint32_t end = BlockEnd(k);
      uint32_t pos = BlockStart(k);
      while (pos < end) {
        // A parse given up stops its workers within a few microseconds.
        if (given_up_.load(std::memory_order_relaxed)) return;
        const uint32_t stop =
            static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t{pos} + kStopLookInterval));
        pos = ParseGreedy(size_, pos, stop, finder, items);
      }
      items.Finish(pos);
      const double seconds = Now() - started;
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

  void Emit(uint32_t pos, const Item& item) { consumer_.Item(pos, item); }

  // A block no worker parsed: the stitch parses it as one core does (runs
  // of literals found without a search go on in one piece), up to the
  // first item that starts at |end| or later, and returns where that is.
  uint32_t ParseOwn(MatchFinder& finder, uint32_t pos, uint32_t end) {
    struct Out {
      ParallelParse& parse;
      void Literals(uint32_t at, uint32_t count) {
        parse.consumer_.Literals(at, count);
        parse.stats_->stitchItems += count;
        parse.stats_->stitchBytes += count;
      }
      void BeforeSearch(uint32_t) {}
      void Literal(uint32_t at) { Count(at, Item{1, 0}); }
      void Reference(uint32_t at, const Match& match) { Count(at, ItemOf(match)); }
      void Count(uint32_t at, const Item& item) {
        parse.Emit(at, item);
        ++parse.stats_->stitchItems;
        parse.stats_->stitchBytes += item.length;
      }
    } out{*this};
    if (pos - finder_from_ > kRestartGap) finder.RestartAt(pos);
    pos = ParseGreedy(size_, pos, end, finder, out);
    finder_from_ = pos;
    return pos;
  }

  void Stitch(MatchFinder& finder, uint32_t from) {
    uint32_t pos = from;
    uint64_t backoff = 1;
    // Stops speculating on the blocks after |k| for a while, longer with
    // each failure in a row.
    const auto back_off = [&](uint64_t k) {
      std::lock_guard<std::mutex> lock(mutex_);
      skip_until_ = std::max(skip_until_, k + 1 + backoff);
      backoff = std::min(backoff * 2, kMaxBackoffBlocks);
    };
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
        block.state = state_[k].state;
        block.items = std::move(state_[k].items);
        // Gives the last block's items back: their pages stay in use.
        if (spent_.attached()) buffers_.push_back(std::move(spent_));
      }
      struct Busy {  // counts the stitch's time on this block, however it ends
        const ParallelParse* parse;
        double started;
        double* total;
        ~Busy() { *total += parse->Now() - started; }
      } busy{this, Now(), &stats_->stitchSeconds};
      ++stats_->blocks;
      const uint32_t end = BlockEnd(k);
      if (block.state == BlockState::kSkipped) {
        pos = ParseOwn(finder, pos, end);
        continue;
      }
      // Follow the true chain until it stands where the worker's did.
      const EncodedItems items = block.items.View();
      size_t j = 0;
      ItemMark at{0, BlockStart(k)};  // where items[j] is
      bool met = false;
      uint64_t own = 0;
      while (pos < end) {
        for (; j < items.count && at.pos < pos; ++j) StepOver(items, j, &at);
        if (j < items.count && at.pos == pos) {
          met = true;
          break;
        }
        const Item item = OwnItem(finder, pos, own);
        Emit(pos, item);
        pos += item.length;
        ++own;
      }
      if (!met && block.items.attached()) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.push_back(std::move(block.items));
      }
      if (met) {
        consumer_.Run(items, j, at);
        pos = items.end;
        const uint64_t literal_bytes = block.items.literals();
        spent_ = std::move(block.items);
        ++stats_->blocksTaken;
        ++stats_->meetings;
        stats_->itemsBeforeMeeting += own;
        // Data that does not compress is parsed so fast that copying its
        // bytes twice (into the worker's block, then into the stream) and
        // the workers' fresh memory cost more than the cores give (on 4 MiB
        // of random bytes two cores took twice the CPU for no gain). Such
        // blocks back off like failures.
        if (literal_bytes * kLiteralShareDenominator >= uint64_t{block_size_} * kLiteralShareNumerator) {
          back_off(k);
        } else {
          backoff = 1;
        }
      } else if (own > 0) {
        back_off(k);  // the parses marched side by side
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
  const TableMemory* memory_;
  ItemConsumer& consumer_;
  ParallelStats* stats_;
  uint32_t finder_from_ = 0;  // the last position the stitch's finder saw

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> state_;
  std::vector<EncodedBlock> buffers_;  // item buffers to use again
  EncodedBlock spent_;                 // the stitch's last used buffer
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
