/*
 * Keeps counts per bin in a vector sorted by bin order and answers statistics from it. A recorded
 * value becomes a bin outside the lock, then insertBin finds its place and either adds to the
 * count or inserts it. The optional lookup table maps exponent and mantissa to a position in that
 * vector, so whatever moves bins must renew the entries. Public methods take the lock when locking
 * is on, while internalFind, insertBin and the Unlocked helpers rely on the caller holding it.
 */
#include "qorvantallhist/histogram.h"

#include <cmath>
#include <limits>

namespace qorvantallhist {

namespace {

// Holds at the largest count on overflow, since a wrapped count would make a very full bin look
// almost empty.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

}  // namespace

Option Size(std::uint16_t n) {
  return [n](Options& o) { o.Size = n; };
}

std::unique_ptr<Histogram> New(std::span<const Option> options) {
  Options o;
  for (const auto& apply : options) {
    // Skips an empty std::function, which would throw when called.
    if (apply) apply(o);
  }
  return std::make_unique<Histogram>(o);
}

std::unique_ptr<Histogram> New(std::initializer_list<Option> options) {
  return New(std::span<const Option>(options.begin(), options.size()));
}

Histogram::Histogram(const Options& options) : useLookup(options.UseLookup), useLocks(options.UseLocks) {
  bvs.reserve(options.Size);
  if (useLookup) lookup = std::make_unique<LookupTable>();
}

// With locking off, the returned guard does not own the mutex, so its destructor releases nothing
// and callers can be written the same way for both modes.
std::unique_lock<detail::RWLock> Histogram::lockExclusive() const {
  if (useLocks) return std::unique_lock<detail::RWLock>(mutex);
  return std::unique_lock<detail::RWLock>(mutex, std::defer_lock);
}

std::shared_lock<detail::RWLock> Histogram::lockShared() const {
  if (useLocks) return std::shared_lock<detail::RWLock>(mutex);
  return std::shared_lock<detail::RWLock>(mutex, std::defer_lock);
}

// Returns the position of b, or the position where it must be inserted to keep the order. With
// bins 1.0, 2.0 and 3.0, a search for 2.5 looks at index 1, moves l to 2, finds 3.0 after b and
// returns 2.
Histogram::Found Histogram::internalFind(const bin& b) const {
  if (bvs.empty()) return {false, 0};
  if (useLookup) {
    const auto& row = (*lookup)[static_cast<std::uint8_t>(b.exp)];
    if (row) {
      // Entries hold position + 1 so that 0 can mean "not present". A hit is returned without
      // comparing the bin, which is why entries must never go stale; a 0 falls through to the
      // search.
      const std::uint16_t k = (*row)[static_cast<std::uint8_t>(b.val)];
      if (k > 0) return {true, static_cast<std::size_t>(k - 1)};
    }
  }
  std::ptrdiff_t l = 0;
  std::ptrdiff_t r = static_cast<std::ptrdiff_t>(bvs.size()) - 1;
  // Starts non-zero so that a one-bin vector, which skips the loop, still gets compared
  // afterwards.
  std::int32_t c = -1;
  while (l < r) {
    const std::ptrdiff_t mid = (l + r) / 2;
    // Positive means the bin at mid comes before b, so the search goes on to the right.
    c = bvs[static_cast<std::size_t>(mid)].compare(b);
    if (c == 0) {
      l = r = mid;
    } else if (c > 0) {
      l = mid + 1;
    } else {
      r = mid - 1;
    }
  }
  // After a miss, c belongs to the last mid and not necessarily to l, so the bin at l is compared
  // afresh.
  if (c != 0) c = bvs[static_cast<std::size_t>(l)].compare(b);
  if (c == 0) return {true, static_cast<std::size_t>(l)};
  if (c < 0) return {false, static_cast<std::size_t>(l)};
  return {false, static_cast<std::size_t>(l + 1)};
}

void Histogram::setLookupEntry(std::size_t position) {
  const bin& b = bvs[position];
  auto& row = (*lookup)[static_cast<std::uint8_t>(b.exp)];
  if (!row) row = std::make_unique<LookupRow>(LookupRow{});
  // At most 65281 distinct bins exist (255 mantissas x 256 exponents + zero), so position + 1
  // always fits.
  (*row)[static_cast<std::uint8_t>(b.val)] = static_cast<std::uint16_t>(position + 1);
}

// A new bin is inserted even when n is 0. The caller must hold the exclusive lock if locking is
// on, because the insertion can move the storage.
void Histogram::insertBin(const bin& b, std::uint64_t n) {
  const Found f = internalFind(b);
  if (f.found) {
    bin& existing = bvs[f.position];
    existing.count = saturatingAdd(existing.count, n);
    return;
  }
  bvs.insert(bvs.begin() + static_cast<std::ptrdiff_t>(f.position), bin{n, b.val, b.exp});
  if (useLookup) {
    // Every bin from the insertion point on has shifted by one, so all their entries are
    // rewritten, not just the new one.
    for (std::size_t j = f.position; j < bvs.size(); ++j) setLookupEntry(j);
  }
}

void Histogram::RecordValue(double v) { RecordValues(1, v); }

void Histogram::RecordValues(std::int64_t n, double v) {
  if (n < 0) return;
  bin b;
  b.setFromFloat64(v);
  auto lock = lockExclusive();
  insertBin(b, static_cast<std::uint64_t>(n));
}

void Histogram::RecordIntScale(std::int64_t val, int scale) { RecordIntScales(val, scale, 1); }

void Histogram::RecordIntScales(std::int64_t val, int scale, std::int64_t n) {
  if (n < 0) return;
  bin b;
  b.setFromIntScale(val, scale);
  auto lock = lockExclusive();
  insertBin(b, static_cast<std::uint64_t>(n));
}

// The scale of -9 turns nanoseconds into seconds without floating point: 1,500,000 ns lands in bin
// (15, -3), which starts at 0.0015 s.
void Histogram::RecordDuration(std::chrono::nanoseconds d) { RecordIntScales(d.count(), -9, 1); }

// With v = 100 and an interval of 30 it records 100, 70 and 40, and stops at 10. Each value takes
// the lock separately, so a concurrent reader can see only part of the series.
void Histogram::RecordCorrectedValue(std::int64_t v, std::int64_t expectedInterval) {
  RecordIntScale(v, 0);
  if (expectedInterval <= 0 || v <= expectedInterval) return;
  for (std::int64_t missing = v - expectedInterval; missing >= expectedInterval; missing -= expectedInterval) {
    RecordIntScale(missing, 0);
  }
}

std::uint64_t Histogram::totalUnlocked() const {
  std::uint64_t total = 0;
  for (const bin& b : bvs) {
    if (!b.isInvalid()) total += b.count;  // wraps like any unsigned sum
  }
  return total;
}

std::uint64_t Histogram::Count() const {
  auto lock = lockShared();
  return totalUnlocked();
}

std::uint16_t Histogram::BinCount() const {
  auto lock = lockShared();
  // The cast loses nothing, as the number of distinct bins stays within 16 bits.
  return static_cast<std::uint16_t>(bvs.size());
}

double Histogram::ApproxMean() const {
  auto lock = lockShared();
  double divisor = 0.0;
  double sum = 0.0;
  for (const bin& b : bvs) {
    const double count = static_cast<double>(b.count);
    sum += b.midpoint() * count;
    divisor += count;
  }
  // Without any counted value there is no mean, so the result is not-a-number rather than a
  // division by zero.
  if (divisor == 0.0) return std::numeric_limits<double>::quiet_NaN();
  return sum / divisor;
}

double Histogram::ApproxSum() const {
  auto lock = lockShared();
  double sum = 0.0;
  for (const bin& b : bvs) sum += b.midpoint() * static_cast<double>(b.count);
  return sum;
}

// Walks the bins once for all quantiles, which is why they must ascend: current never moves back.
// Checks run in a fixed order that decides which error is reported, and an empty request succeeds
// even on an empty histogram.
Result<std::vector<double>> Histogram::ApproxQuantile(std::span<const double> quantiles) const {
  auto lock = lockShared();
  std::vector<double> out(quantiles.size());
  if (quantiles.empty()) return out;
  for (std::size_t i = 1; i < quantiles.size(); ++i) {
    if (quantiles[i] < quantiles[i - 1]) return std::unexpected(Error{"out of order"});
  }
  const std::uint64_t total = totalUnlocked();
  if (total == 0) return std::unexpected(Error{"empty_histogram"});
  for (double q : quantiles) {
    if (q < 0.0 || q > 1.0) return std::unexpected(Error{"out of bound quantile"});
  }
  const double totalF = static_cast<double>(total);

  std::size_t current = 0;
  while (current < bvs.size() && bvs[current].isInvalid()) ++current;
  // total > 0 guarantees a zero or valid bin, so current is in range.
  const std::size_t last = bvs.size() - 1;

  // While every running sum stays below 2^53 it is exact as a double, so the walk can add
  // integers and compare against the target rounded up, and give the very same answers as adding
  // doubles; larger histograms take the walk in doubles.
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  std::uint64_t walkTotal = 0;
  bool exact = true;
  for (std::size_t k = current; k < bvs.size(); ++k) {
    // Testing the single count first keeps the sum from wrapping: both parts are then below 2^53.
    if (bvs[k].count >= kExact || (walkTotal += bvs[k].count) >= kExact) {
      exact = false;
      break;
    }
  }

  double lower = 0.0;
  double upper = static_cast<double>(bvs[current].count);
  std::uint64_t lowerCount = 0;
  std::uint64_t upperCount = bvs[current].count;

  for (std::size_t i = 0; i < quantiles.size(); ++i) {
    const double target = quantiles[i] * totalF;
    if (exact) {
      // A not-a-number quantile passes the bounds check, as comparisons with it are false. Casting
      // it to an integer would be undefined, so the walk stays where it is, as it does in the
      // double version.
      if (!std::isnan(target)) {
        // upperCount < target exactly when upperCount < ceil(target); target <= total < 2^53.
        const auto threshold = static_cast<std::uint64_t>(std::ceil(target));
        while (current != last && upperCount < threshold) {
          ++current;
          lowerCount = upperCount;
          upperCount += bvs[current].count;
        }
      }
      lower = static_cast<double>(lowerCount);
      upper = static_cast<double>(upperCount);
    } else {
      while (current != last && upper < target) {
        ++current;
        lower = upper;
        upper = upper + static_cast<double>(bvs[current].count);
      }
    }
    // Edges only of the bin the walk stops in.
    const double width = bvs[current].binWidth();
    const double left = bvs[current].left();
    // A target on a boundary gets the exact edge, otherwise it is interpolated within the bin.
    // With four values in bin (10, 0), quantile 0 gives 1.0, quantile 0.5 gives 1.0 + 2/4 * 0.1 =
    // 1.05, and quantile 1 gives 1.1.
    if (lower == target) {
      out[i] = left;
    } else if (upper == target) {
      out[i] = left + width;
    } else if (width == 0.0) {
      out[i] = left;
    } else {
      out[i] = left + (target - lower) / (upper - lower) * width;
    }
  }
  return out;
}

double Histogram::ValueAtQuantile(double q) const {
  const double qs[1] = {q};
  auto r = ApproxQuantile(qs);
  if (!r) return std::numeric_limits<double>::quiet_NaN();
  return (*r)[0];
}

double Histogram::Min() const { return ValueAtQuantile(0.0); }
// Yields the upper edge of a bin, not a recorded value: after a single 1.5, Min is 1.5 and Max
// about 1.6.
double Histogram::Max() const { return ValueAtQuantile(1.0); }

bool Histogram::Equals(const Histogram& other) const {
  // Besides saving work, this avoids taking the same lock twice in one task.
  if (&other == this) return true;
  auto mine = lockShared();
  auto theirs = other.lockShared();
  if (bvs.size() != other.bvs.size()) return false;
  for (std::size_t i = 0; i < bvs.size(); ++i) {
    // Compares by order key, so two zero bins match whatever their exponents.
    if (bvs[i].orderKey() != other.bvs[i].orderKey() || bvs[i].count != other.bvs[i].count) return false;
  }
  return true;
}

std::unique_ptr<Histogram> Histogram::copyUnlocked() const {
  Options o;
  o.Size = 0;
  o.UseLocks = useLocks;
  o.UseLookup = useLookup;
  auto copy = std::make_unique<Histogram>(o);
  copy->bvs = bvs;
  if (useLookup && lookup) {
    for (std::size_t e = 0; e < lookup->size(); ++e) {
      // Rows are owned through unique_ptr, so each one present is cloned. The positions stay right
      // because the bins were copied in the same order.
      if ((*lookup)[e]) (*copy->lookup)[e] = std::make_unique<LookupRow>(*(*lookup)[e]);
    }
  }
  return copy;
}

std::unique_ptr<Histogram> Histogram::Copy() const {
  auto lock = lockExclusive();
  return copyUnlocked();
}

std::unique_ptr<Histogram> Histogram::CopyAndReset() {
  auto copy = Copy();
  FullReset();
  return copy;
}

void Histogram::Reset() {
  auto lock = lockExclusive();
  bvs.clear();
  if (lookup) {
    for (auto& row : *lookup) {
      // Old entries have to go together with the bins, or a later search would return positions
      // the bins no longer hold. Zeroing keeps the rows allocated for reuse.
      if (row) row->fill(0);
    }
  }
}

void Histogram::fullResetUnlocked() {
  // Swapping with a temporary frees the memory, whereas clear() would keep the capacity.
  std::vector<bin>().swap(bvs);
  if (useLookup) lookup = std::make_unique<LookupTable>();
}

void Histogram::FullReset() {
  auto lock = lockExclusive();
  fullResetUnlocked();
}

void Histogram::mergeUnlocked(const Histogram& other) {
  // Both bin lists are sorted with unique keys, so one pass over both gives the sorted union.
  std::vector<bin> merged;
  // Never reserves less than the present capacity, so a merge does not shrink the room set aside
  // at creation.
  merged.reserve(std::max(bvs.capacity(), bvs.size() + other.bvs.size()));
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < bvs.size() && j < other.bvs.size()) {
    const std::int32_t d = bvs[i].compare(other.bvs[j]);
    if (d > 0) {
      merged.push_back(bvs[i++]);
    } else if (d == 0) {
      bin b = bvs[i++];
      // A bin in both lists is emitted once and advances both sides: {1.0: 2, 2.0: 1} merged with
      // {2.0: 3, 3.0: 1} gives {1.0: 2, 2.0: 4, 3.0: 1}.
      b.count = saturatingAdd(b.count, other.bvs[j++].count);
      merged.push_back(b);
    } else {
      merged.push_back(other.bvs[j++]);
    }
  }
  merged.insert(merged.end(), bvs.begin() + static_cast<std::ptrdiff_t>(i), bvs.end());
  merged.insert(merged.end(), other.bvs.begin() + static_cast<std::ptrdiff_t>(j), other.bvs.end());
  bvs.swap(merged);
  if (useLookup) {
    if (!lookup) lookup = std::make_unique<LookupTable>();
    // Positions can change anywhere, so all entries are rewritten. None needs clearing first,
    // since the union still contains each bin that was there before.
    for (std::size_t p = 0; p < bvs.size(); ++p) setLookupEntry(p);
  }
}

void Histogram::Merge(const Histogram* other) {
  if (other == nullptr) return;
  if (other == this) {
    // Merging into itself doubles every count; a copy keeps the walk off the bins it changes.
    auto copy = Copy();
    // The copy is another object, so this recursion goes one level deep, and Copy has already
    // released the lock by now.
    Merge(copy.get());
    return;
  }
  // Both exclusive; std::lock avoids a deadlock when two tasks merge two histograms both ways.
  std::unique_lock<detail::RWLock> theirs(other->mutex, std::defer_lock);
  std::unique_lock<detail::RWLock> mine(mutex, std::defer_lock);
  // Each histogram is locked only if it uses locks itself; a guard left deferred releases nothing
  // at the end.
  if (other->useLocks && useLocks) {
    std::lock(theirs, mine);
  } else if (other->useLocks) {
    theirs.lock();
  } else if (useLocks) {
    mine.lock();
  }
  mergeUnlocked(*other);
}

}  // namespace qorvantallhist
