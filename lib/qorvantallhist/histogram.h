// A log-linear histogram with two significant decimal digits: every value lands in a bin whose
// width is a tenth of its decade, so a bin's relative error is at most about 10 %, from 1e-128 to
// just under 1e128 in both signs. Histograms merge bin by bin and travel in a compact binary form
// (see serialize.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorvantallhist/bin.h"
#include "qorvantallhist/detail/rw_lock.h"
#include "qorvantallhist/error.h"
#include "qorvantallhist/io.h"

namespace qorvantallhist {

inline constexpr std::uint16_t defaultHistSize = 100;

struct Options {
  std::uint16_t Size = defaultHistSize;  // bins of room reserved at creation
  bool UseLocks = true;
  bool UseLookup = true;
};

using Option = std::function<void(Options&)>;

// Reserves room for n bins.
Option Size(std::uint16_t n);

class Histogram;
struct Decoded;

// Options apply in order over the defaults.
std::unique_ptr<Histogram> New(std::initializer_list<Option> options = {});
std::unique_ptr<Histogram> New(std::span<const Option> options);

class Histogram {
 public:
  explicit Histogram(const Options& options = {});
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Recording cannot fail. A negative n records nothing.
  void RecordValue(double v);
  void RecordValues(std::int64_t n, double v);
  void RecordIntScale(std::int64_t val, int scale);
  void RecordIntScales(std::int64_t val, int scale, std::int64_t n);
  // Counted in seconds.
  void RecordDuration(std::chrono::nanoseconds d);
  // Records v and, when 0 < expectedInterval < v, the values a stalled sampler missed:
  // v - expectedInterval, v - 2 expectedInterval, ... while at least expectedInterval.
  void RecordCorrectedValue(std::int64_t v, std::int64_t expectedInterval);

  // The counts of the zero and valid bins; invalid bins are not counted.
  std::uint64_t Count() const;
  std::uint16_t BinCount() const;
  // Weighted by count over every bin, so one invalid bin makes them not-a-number.
  double ApproxMean() const;
  double Mean() const { return ApproxMean(); }
  double ApproxSum() const;
  // Quantiles in ascending order, each from 0 to 1; errors "out of order", "empty_histogram",
  // "out of bound quantile".
  Result<std::vector<double>> ApproxQuantile(std::span<const double> quantiles) const;
  // Not-a-number when the quantile cannot be computed.
  double ValueAtQuantile(double q) const;
  double Min() const;
  double Max() const;
  static int SignificantFigures() { return 2; }

  bool Equals(const Histogram& other) const;
  std::unique_ptr<Histogram> Copy() const;
  std::unique_ptr<Histogram> CopyAndReset();
  // Forgets every bin and keeps the storage.
  void Reset();
  // Forgets every bin and drops the storage.
  void FullReset();
  // Adds every bin of other; an absent other changes nothing.
  void Merge(const Histogram* other);
  void Merge(const Histogram& other) { Merge(&other); }

  // Binary form: a signed 16-bit big-endian number of bins, then each bin whose count is not 0.
  // These take no lock: the caller keeps recordings away while they run.
  Status Serialize(Writer& w) const;
  Status SerializeB64(Writer& w) const;
  // The base64 form as a JSON string.
  Result<std::string> MarshalJSON() const;
  // Adds the histogram held in a JSON string to this one.
  Status UnmarshalJSON(std::string_view bytes);
  // "H[<value %3.1e>]=<count>" per bin in use.
  std::vector<std::string> DecStrings() const;

 private:
  using LookupRow = std::array<std::uint16_t, 256>;
  using LookupTable = std::array<std::unique_ptr<LookupRow>, 256>;

  friend Decoded DeserializeWithOptions(Reader& reader, std::span<const Option> options);
  friend Status UnmarshalJSONWithOptions(Histogram& receiver, std::string_view bytes,
                                         std::span<const Option> options);

  std::unique_lock<detail::RWLock> lockExclusive() const;
  std::shared_lock<detail::RWLock> lockShared() const;

  struct Found {
    bool found;
    std::size_t position;
  };
  Found internalFind(const bin& b) const;
  void insertBin(const bin& b, std::uint64_t n);
  void setLookupEntry(std::size_t position);
  void mergeUnlocked(const Histogram& other);
  std::unique_ptr<Histogram> copyUnlocked() const;
  void fullResetUnlocked();
  std::uint64_t totalUnlocked() const;

  std::vector<bin> bvs;  // the bins in use, in bin order; capacity beyond is reserved room
  std::unique_ptr<LookupTable> lookup;
  mutable detail::RWLock mutex;
  bool useLookup = true;
  bool useLocks = true;
};

}  // namespace qorvantallhist
