// SPDX-License-Identifier: MIT
// The match finder's speed tuning, apart from its exact search: which
// longer key serves (a trial now and then, counting the steps of searches
// with each), and, for each longer key's chain, whether a search moves to
// it at once or first tries the short chain. Nothing here changes what a
// search finds, only how fast: every choice leads to the same match.
#ifndef CODEC_FINDER_TUNING_H_
#define CODEC_FINDER_TUNING_H_

#include <algorithm>
#include <cstdint>

// How long a walk on the short chain goes on before it tries a longer
// key's chain (these bound walks, never what a search finds).
struct WalkTuning {
  // A walk on the short chain, where the serving longer key fits, gives up
  // after this many links and moves on to that key's chain (on text, where
  // the short chains are short, it then is rarely indexed), and after one
  // more link per kLagPerHop positions that chain would first have to index.
  static constexpr uint32_t kHopsBeforeLongerKey = 32;
  static constexpr uint32_t kLagPerHop = 8;
  // After a longer candidate calls for another key, a walk on the short
  // chain goes on for this many links before it moves to the new key.
  static constexpr uint32_t kLinksAfterKeyChange = 16;
  // Positions passed over are first checked for a run of one byte when
  // there are more than this many.
  static constexpr uint32_t kRunSweep = 32;
};

// Whether searches move to a longer key's chain at once. A try on the
// short chain that runs out of hops raises the score by kScoreUp, one that
// does not lowers it by 1; at kPreferScore the chain is taken at once,
// except every kProbePeriod-th time, which tries the shorter key first so
// the score can fall again. Where the chain is preferred, a search may even
// start on it (for a match longer than its key), as long as that keeps
// finding one.
class ChainPreference {
 public:
  void Reset() {
    score_ = 0;
    probes_ = 0;
    start_score_ = kPreferScore;
  }
  /// Whether this search moves to the chain as soon as its key fits (one
  /// call per search).
  bool TakeAtOnce() { return score_ >= kPreferScore && ++probes_ % kProbePeriod != 0; }
  /// Whether a search that takes the chain at once starts on it.
  bool StartOnIt() const { return start_score_ >= kPreferScore || probes_ % kProbePeriod == 1; }
  /// A search started on the chain found a match longer than the key, or
  /// did not.
  void Started(bool found) {
    start_score_ = found ? std::min(start_score_ + 1, kMaxScore)
                         : (start_score_ > kScoreUp ? start_score_ - kScoreUp : 0);
  }
  /// A try on the short chain ran out of hops, or ended within them.
  void Tried(bool out_of_hops) {
    if (out_of_hops) {
      score_ = std::min(score_ + kScoreUp, kMaxScore);
    } else if (score_ > 0) {
      --score_;
    }
  }

 private:
  static constexpr uint32_t kScoreUp = 2;
  static constexpr uint32_t kMaxScore = 8;
  static constexpr uint32_t kPreferScore = 4;
  static constexpr uint32_t kProbePeriod = 64;
  uint32_t score_ = 0;        // tries that ran out of hops, lately
  uint32_t probes_ = 0;       // counts searches that went to it at once
  uint32_t start_score_ = 0;  // searches started on it that found a match
                              // longer than its key, lately
};

// Which of the two longer keys serves: now and then, the steps (links
// followed, positions indexed) of a number of searches are counted with the
// serving key, then with the other (after a few searches that let its chain
// catch up, uncounted); the other serves from then on if it took fewer.
// Its count is stopped as soon as it has taken more, so a trial costs
// little where the serving key is much the better.
class KeyChoice {
 public:
  void Reset() {
    use_middle_ = false;
    searches_ = 0;
    next_choice_ = kTrialWarmUp;  // the first trial comes early
    step_ = Step::kServing;
    serving_ = kServingSearches;
    work_ = 0;
    work_bar_ = UINT64_MAX;
    serving_work_ = 0;
    lazy_walks_ = kServingSearches;  // the first trial is held
  }
  /// Whether the middle key (else the long one) serves.
  bool UseMiddle() const { return use_middle_; }
  /// Counts a search; true when the choice is to move on a step first.
  bool Due() { return ++searches_ == next_choice_ || work_ > work_bar_; }
  /// The steps a search took; a walk on a longer key's chain.
  void AddWork(uint64_t steps) { work_ += steps; }
  void CountLazyWalk() { ++lazy_walks_; }

  /// Moves the trial on a step. |catch_up| indexes the serving key's chain
  /// up to the search (a counted turn starts with its chain caught up, so
  /// the count holds only what the searches themselves index).
  template <typename CatchUp>
  void Advance(CatchUp catch_up) {
    switch (step_) {
      case Step::kServing:
        // Where the longer keys were hardly used since the last trial
        // (text, data that does not repeat), no trial: the long key serves,
        // which fits fewer searches, so its chain is indexed less often.
        if (lazy_walks_ * kRareLazyWalks < serving_) {
          use_middle_ = false;
          serving_ = std::min(serving_ * 2, kMaxServingSearches);
          next_choice_ = searches_ + serving_;
          lazy_walks_ = 0;
          return;
        }
        catch_up(use_middle_);  // the serving key, counted
        work_ = 0;
        next_choice_ = searches_ + kTrialSearches;
        step_ = Step::kOtherWarmingUp;
        break;
      case Step::kOtherWarmingUp:
        serving_work_ = work_;
        use_middle_ = !use_middle_;
        next_choice_ = searches_ + kTrialWarmUp;
        step_ = Step::kOtherCounted;
        break;
      case Step::kOtherCounted:  // until it has taken more
        catch_up(use_middle_);
        work_ = 0;
        work_bar_ = serving_work_;
        next_choice_ = searches_ + kTrialSearches;
        step_ = Step::kDecide;
        break;
      case Step::kDecide: {
        // The one that took fewer steps serves, longer each time the same
        // one wins.
        const bool switched = work_ < serving_work_;
        if (!switched) use_middle_ = !use_middle_;
        serving_ = switched ? kServingSearches : std::min(serving_ * 2, kMaxServingSearches);
        next_choice_ = searches_ + serving_;
        work_bar_ = UINT64_MAX;
        lazy_walks_ = 0;
        step_ = Step::kServing;
        break;
      }
    }
  }

 private:
  enum class Step { kServing, kOtherWarmingUp, kOtherCounted, kDecide };
  static constexpr uint64_t kRareLazyWalks = 64;  // one walk in this many searches
  static constexpr uint64_t kTrialWarmUp = 32;
  static constexpr uint64_t kTrialSearches = 256;
  static constexpr uint64_t kServingSearches = 8192;
  static constexpr uint64_t kMaxServingSearches = 8 * kServingSearches;

  bool use_middle_ = false;
  Step step_ = Step::kServing;
  uint64_t searches_ = 0;      // searches so far
  uint64_t next_choice_ = 0;   // the search at which the next step starts
  uint64_t work_ = 0;          // steps of the searches counted so far
  uint64_t work_bar_ = 0;      // a counted turn stops once past this
  uint64_t serving_work_ = 0;  // the serving key's count in this trial
  uint64_t serving_ = 0;       // searches until the next trial
  uint64_t lazy_walks_ = 0;    // walks on a longer key's chain since then
};

#endif  // CODEC_FINDER_TUNING_H_
