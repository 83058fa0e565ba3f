/*
 * Exercises a histogram of decimal bins: recording, quantiles, merging, comparing, copying,
 * resetting and recording from several threads. The parameterized tests get their histograms from
 * Make and run once with the lookup table and once without, expecting the same results. Contents
 * are checked through BinsOf, which serializes the histogram and lists its bins in order as val,
 * exp and count. A bin such as (15, 0) covers 1.5 up to 1.6, and the expected quantiles are
 * interpolated between such edges.
 */
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "bins_of.h"
#include "qorvantallhist/histogram.h"

namespace qorvantallhist {
namespace {

using testing::BinCount;
using testing::BinsOf;
using Bins = std::vector<BinCount>;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Option NoLookup() {
  return [](Options& o) { o.UseLookup = false; };
}

// Every behaviour must be the same with and without the lookup table.
class HistogramTest : public ::testing::TestWithParam<bool> {
 protected:
  // The default options stand for the run with the lookup table; only the other run passes an
  // option.
  std::unique_ptr<Histogram> Make() { return GetParam() ? New() : New({NoLookup()}); }
};

INSTANTIATE_TEST_SUITE_P(Lookup, HistogramTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithLookup" : "WithoutLookup"; });

TEST_P(HistogramTest, KeepsBinsInOrderAndAddsUp) {
  auto h = Make();
  h->RecordValue(1.0);
  h->RecordValue(-1.0);
  EXPECT_EQ(BinsOf(*h), (Bins{{-10, 0, 1}, {10, 0, 1}}));

  for (double v : {5.0, 0.0, 250.0, 5.0, -0.5, 1.0, 0.003}) h->RecordValue(v);
  // In order these are -1.0, -0.5, 0, 0.003, 1.0, 5.0 and 250. The repeated 1.0 and 5.0 join bins
  // that exist, which gives nine samples in seven bins.
  EXPECT_EQ(BinsOf(*h), (Bins{{-10, 0, 1}, {-50, -1, 1}, {0, 0, 1}, {30, -3, 1}, {10, 0, 2}, {50, 0, 2}, {25, 2, 1}}));
  EXPECT_EQ(h->Count(), 9u);
  EXPECT_EQ(h->BinCount(), 7);
}

TEST_P(HistogramTest, RecordsIntegersAtScaleAndSaturates) {
  auto h = Make();
  h->RecordIntScales(15, -1, 2);
  h->RecordIntScales(15, -1, 3);
  EXPECT_EQ(BinsOf(*h), (Bins{{15, 0, 5}}));

  // Two additions of 2^63 - 1 on top of 5 come to 2^64 + 3, so the count must stop at kMax rather
  // than wrap to 3.
  h->RecordIntScales(15, -1, std::numeric_limits<std::int64_t>::max());
  h->RecordIntScales(15, -1, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(BinsOf(*h), (Bins{{15, 0, kMax}}));
  h->RecordIntScales(15, -1, 1);
  EXPECT_EQ(BinsOf(*h), (Bins{{15, 0, kMax}}));

  // Durations are recorded in seconds, so 5 ns lands in (50, -9).
  h->RecordDuration(std::chrono::nanoseconds(5));
  h->RecordIntScales(3, 0, -4);  // a negative count records nothing
  EXPECT_EQ(BinsOf(*h), (Bins{{50, -9, 1}, {15, 0, kMax}}));
}

TEST_P(HistogramTest, InvalidBinsAreNotCountedButSpoilTheMean) {
  auto h = Make();
  h->RecordValue(2.0);
  h->RecordValue(std::numeric_limits<double>::infinity());
  h->RecordValue(std::numeric_limits<double>::quiet_NaN());
  h->RecordValue(1e200);
  // The infinity, the NaN and the oversized value share one invalid bin. Count leaves it out,
  // while the mean and the sum take it in and turn NaN.
  EXPECT_EQ(BinsOf(*h), (Bins{{-1, 0, 3}, {20, 0, 1}}));
  EXPECT_EQ(h->Count(), 1u);
  EXPECT_TRUE(std::isnan(h->ApproxMean()));
  EXPECT_TRUE(std::isnan(h->ApproxSum()));
  // The walk starts at the first bin that is not invalid.
  EXPECT_DOUBLE_EQ(h->Min(), 2.0);
  EXPECT_DOUBLE_EQ(h->Max(), 2.1);
}

TEST_P(HistogramTest, RecordCorrectedValueFillsMissedSamples) {
  struct Case {
    std::int64_t v, interval;
    Bins bins;
  };
  // For 10 every 3, the samples 7 and 4 are added and the next step, 1, is dropped because it is
  // below the interval. An interval that is zero, negative or not below the value adds nothing.
  for (const auto& c : {Case{10, 3, {{40, 0, 1}, {70, 0, 1}, {10, 1, 1}}}, Case{10, 0, {{10, 1, 1}}},
                        Case{10, 10, {{10, 1, 1}}}, Case{10, 20, {{10, 1, 1}}}, Case{10, -3, {{10, 1, 1}}}}) {
    auto h = Make();
    h->RecordCorrectedValue(c.v, c.interval);
    EXPECT_EQ(BinsOf(*h), c.bins) << c.v << " every " << c.interval;
  }
}

TEST_P(HistogramTest, QuantilesOfOneValue) {
  auto h = Make();
  h->RecordValue(1.5);
  // One sample fills the whole bin from 1.5 to 1.6, so 0 gives the left edge, 0.5 the middle and 1
  // the right edge. Min and Max likewise give bin edges, not the recorded number.
  const double qs[] = {0.0, 0.5, 1.0};
  auto r = h->ApproxQuantile(qs);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_DOUBLE_EQ((*r)[0], 1.5);
  EXPECT_DOUBLE_EQ((*r)[1], 1.55);
  EXPECT_DOUBLE_EQ((*r)[2], 1.6);
  EXPECT_DOUBLE_EQ(h->Min(), 1.5);
  EXPECT_DOUBLE_EQ(h->Max(), 1.6);
  EXPECT_DOUBLE_EQ(h->ApproxMean(), 1.55);
  EXPECT_DOUBLE_EQ(h->Mean(), 1.55);
  EXPECT_DOUBLE_EQ(h->ApproxSum(), 1.55);
  EXPECT_EQ(Histogram::SignificantFigures(), 2);
}

TEST_P(HistogramTest, QuantilesAcrossBins) {
  auto h = Make();
  h->RecordValue(1.0);
  h->RecordValue(2.0);
  // The target is the quantile times the count: 0.5 * 2 = 1 uses up the first bin exactly, and
  // 0.75 * 2 = 1.5 lies half way through 2.0 to 2.1.
  EXPECT_DOUBLE_EQ(h->ValueAtQuantile(0.5), 1.1);  // right edge of the first bin
  EXPECT_DOUBLE_EQ(h->ValueAtQuantile(0.75), 2.05);

  // The zero bin has no width: any target inside it answers 0.
  auto z = Make();
  z->RecordValues(4, 0.0);
  z->RecordValue(-2.0);
  EXPECT_DOUBLE_EQ(z->ValueAtQuantile(0.5), 0.0);
  EXPECT_DOUBLE_EQ(z->ValueAtQuantile(0.0), -2.1);
  // With five samples the target is 0.1 * 5 = 0.5, half way through the bin from -2.1 to -2.0.
  EXPECT_DOUBLE_EQ(z->ValueAtQuantile(0.1), -2.05);
}

TEST_P(HistogramTest, QuantilesOfHugeCounts) {
  // Running sums past 2^53 are no longer exact as doubles; the answers must still be those of
  // adding the counts as doubles.
  auto h = Make();
  // As doubles, each count of 2^63 - 1 rounds to 2^63 and the total to 2^64. The target for 0.5 is
  // then 2^63, which meets the end of the first bin; an exact running sum would fall one short of
  // it.
  h->RecordIntScales(10, -1, std::numeric_limits<std::int64_t>::max());
  h->RecordIntScales(20, -1, std::numeric_limits<std::int64_t>::max());
  EXPECT_DOUBLE_EQ(h->ValueAtQuantile(0.5), 1.1);
  EXPECT_DOUBLE_EQ(h->ValueAtQuantile(0.75), 2.05);
  EXPECT_DOUBLE_EQ(h->Max(), 2.1);
}

TEST_P(HistogramTest, QuantileWalkOverManyBins) {
  // 1 to 100 once each: bins (10, 0) .. (90, 0) and (10, 1) .. (99, 1) and (10, 2).
  auto h = Make();
  for (int v = 1; v <= 100; ++v) h->RecordIntScale(v, 0);
  const double qs[] = {0.0, 0.05, 0.095, 0.5, 0.505, 1.0};
  auto r = h->ApproxQuantile(qs);
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ((*r)[0], 1.0);
  EXPECT_DOUBLE_EQ((*r)[1], 5.1);     // right edge of bin (50, 0), the fifth value
  EXPECT_DOUBLE_EQ((*r)[2], 10.5);    // half way through bin (10, 1)
  EXPECT_DOUBLE_EQ((*r)[3], 51.0);    // right edge of (50, 1), the 50th value
  // The target 50.5 is half way through bin (51, 1), which runs from 51 to 52.
  EXPECT_DOUBLE_EQ((*r)[4], 51.5);
  // The value 100 sits in a bin ten wide, so the top edge is 110.
  EXPECT_DOUBLE_EQ((*r)[5], 110.0);
}

TEST_P(HistogramTest, QuantileErrors) {
  auto empty = Make();
  auto one = Make();
  one->RecordValue(3.0);
  struct Case {
    Histogram* h;
    std::vector<double> qs;
    std::string error;  // empty: success
  };
  // Order is checked before emptiness: the empty histogram given 0.9, 0.1 reports "out of order".
  // Asking for no quantiles succeeds even when it is empty.
  const std::vector<Case> cases = {
      {empty.get(), {}, ""},
      {empty.get(), {0.5}, "empty_histogram"},
      {empty.get(), {0.9, 0.1}, "out of order"},
      {one.get(), {0.9, 0.1}, "out of order"},
      {one.get(), {1.5}, "out of bound quantile"},
      {one.get(), {-0.1}, "out of bound quantile"},
      {one.get(), {0.1, 0.2, 1.0}, ""},
  };
  for (const auto& c : cases) {
    auto r = c.h->ApproxQuantile(c.qs);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), c.qs.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // ValueAtQuantile returns a plain number, so its failure shows as NaN.
  EXPECT_TRUE(std::isnan(empty->ValueAtQuantile(0.5)));
  EXPECT_TRUE(std::isnan(empty->ApproxMean()));
  EXPECT_EQ(empty->ApproxSum(), 0.0);
}

TEST_P(HistogramTest, MergeAddsEveryBin) {
  auto src = Make();
  for (double v : {1.5, -2.0, 0.0, 300.0, 0.07}) src->RecordValue(v);
  auto empty = Make();
  empty->Merge(*src);
  EXPECT_TRUE(empty->Equals(*src));
  EXPECT_TRUE(src->Equals(*empty));

  auto once = Make();
  once->RecordValue(1.5);
  auto twice = Make();
  twice->RecordValues(2, 1.5);
  once->Merge(*twice);
  EXPECT_EQ(BinsOf(*once), (Bins{{15, 0, 3}}));
  EXPECT_EQ(BinsOf(*twice), (Bins{{15, 0, 2}}));  // other is unchanged

  // Interleaved bins, some shared; then recording after the merge must find the moved bins.
  auto a = Make();
  for (double v : {-5.0, 1.0, 40.0}) a->RecordValue(v);
  auto b = Make();
  for (double v : {-7.0, 1.0, 2.0, 900.0}) b->RecordValue(v);
  a->Merge(*b);
  // All four values already have a bin after the merge, so counts must rise and no bin may be
  // added: (20, 0) goes from 1 to 2.
  for (double v : {-7.0, 2.0, 900.0, 40.0}) a->RecordValue(v);
  EXPECT_EQ(BinsOf(*a), (Bins{{-70, 0, 2}, {-50, 0, 1}, {10, 0, 2}, {20, 0, 2}, {40, 1, 2}, {90, 2, 2}}));

  // Merging null changes nothing, so the six bins stay.
  a->Merge(nullptr);
  EXPECT_EQ(a->BinCount(), 6);
  a->Merge(*a);  // into itself: every count doubles
  EXPECT_EQ(BinsOf(*a), (Bins{{-70, 0, 4}, {-50, 0, 2}, {10, 0, 4}, {20, 0, 4}, {40, 1, 4}, {90, 2, 4}}));
}

TEST_P(HistogramTest, MergeSaturates) {
  auto a = Make();
  a->RecordIntScales(2, 0, std::numeric_limits<std::int64_t>::max());
  a->RecordIntScales(2, 0, std::numeric_limits<std::int64_t>::max());
  auto b = Make();
  b->RecordIntScales(2, 0, 10);
  // The sum 2^64 - 2 + 10 would wrap to 8 without saturation.
  a->Merge(*b);
  EXPECT_EQ(BinsOf(*a), (Bins{{20, 0, kMax}}));
}

TEST_P(HistogramTest, EqualsComparesBinsAndCounts) {
  auto a = Make();
  auto b = Make();
  EXPECT_TRUE(a->Equals(*b));
  a->RecordValue(1.0);
  EXPECT_FALSE(a->Equals(*b));
  b->RecordValue(1.05);  // the same bin
  EXPECT_TRUE(a->Equals(*b));
  b->RecordValue(1.0);
  EXPECT_FALSE(a->Equals(*b));  // same bins, other count
  a->RecordValue(2.0);
  EXPECT_FALSE(a->Equals(*b));  // same count of bins, other bins
  EXPECT_TRUE(a->Equals(*a));
}

TEST_P(HistogramTest, CopyIsIndependent) {
  auto h = Make();
  for (double v : {3.0, -3.0, 0.5}) h->RecordValue(v);
  auto copy = h->Copy();
  EXPECT_TRUE(copy->Equals(*h));
  EXPECT_EQ(BinsOf(*h), (Bins{{-30, 0, 1}, {50, -1, 1}, {30, 0, 1}}));
  // One value hits an existing bin and the other adds a bin, so sharing either counts or layout
  // with the source would show.
  copy->RecordValue(3.0);
  copy->RecordValue(7.0);
  EXPECT_EQ(BinsOf(*h), (Bins{{-30, 0, 1}, {50, -1, 1}, {30, 0, 1}}));
  EXPECT_EQ(BinsOf(*copy), (Bins{{-30, 0, 1}, {50, -1, 1}, {30, 0, 2}, {70, 0, 1}}));

  auto taken = copy->CopyAndReset();
  EXPECT_EQ(copy->BinCount(), 0);
  EXPECT_EQ(BinsOf(*taken), (Bins{{-30, 0, 1}, {50, -1, 1}, {30, 0, 2}, {70, 0, 1}}));
}

TEST_P(HistogramTest, ResetStartsAFreshBinSet) {
  auto h = Make();
  for (double v : {3.0, 4.0, 5.0}) h->RecordValue(v);
  h->Reset();
  EXPECT_EQ(h->BinCount(), 0);
  EXPECT_EQ(h->Count(), 0u);
  // A stale lookup entry would land this in a forgotten position.
  h->RecordValue(5.0);
  h->RecordValue(4.0);
  h->RecordValue(5.0);
  // The value 3.0 is not recorded again, so a bin left from before the reset would show here.
  EXPECT_EQ(BinsOf(*h), (Bins{{40, 0, 1}, {50, 0, 2}}));

  h->FullReset();
  EXPECT_EQ(h->BinCount(), 0);
  h->RecordValue(4.0);
  h->RecordValue(4.0);
  EXPECT_EQ(BinsOf(*h), (Bins{{40, 0, 2}}));
}

TEST_P(HistogramTest, ManyBinsStayConsistent) {
  // Fill a wide range in a scattered order and compare with the counts we expect.
  auto h = Make();
  std::map<std::int32_t, std::uint64_t> expected;
  std::uint64_t seed = 12345;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, and the fixed seed makes each run record the same
    // values.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const int mantissa = 10 + static_cast<int>((seed >> 33) % 90);
    const int exp = static_cast<int>((seed >> 20) % 40) - 20;
    const bool negative = (seed >> 10) & 1;
    // The mantissa has two digits, so the scale is one below the bin's exponent: 15 at scale -1 is
    // 1.5, which is bin (15, 0).
    h->RecordIntScale(negative ? -mantissa : mantissa, exp - 1);
    bin b{0, static_cast<std::int8_t>(negative ? -mantissa : mantissa), static_cast<std::int8_t>(exp)};
    ++expected[b.orderKey()];
  }
  const auto bins = BinsOf(*h);
  ASSERT_EQ(bins.size(), expected.size());
  std::size_t i = 0;
  // The map iterates by orderKey, so walking it beside the bins checks their order as well as
  // their counts.
  for (const auto& [key, count] : expected) {
    const auto& got = bins[i++];
    bin b{0, static_cast<std::int8_t>(got.val), static_cast<std::int8_t>(got.exp)};
    EXPECT_EQ(b.orderKey(), key);
    EXPECT_EQ(got.count, count);
  }
  EXPECT_EQ(h->Count(), 20000u);
}

TEST(HistogramLocks, ConcurrentRecordingLosesNothing) {
  auto h = New();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while threads run. The histogram
    // can be captured by reference because the threads are joined before it goes away.
    threads.emplace_back([&h, t] {
      // Values run from 10 to 99 at scales 0 to 6, so the threads compete for the same bins and no
      // sample is invalid.
      for (int i = 0; i < 5000; ++i) h->RecordIntScale(10 + (i + t) % 90, i % 7);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(h->Count(), 20000u);
}

}  // namespace
}  // namespace qorvantallhist
