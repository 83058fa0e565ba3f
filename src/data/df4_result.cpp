#include "data/df4_result.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/stream.h"
#include "lumbra/zelk.h"

namespace dravik::data {
namespace {

// Times are computed with wrapping arithmetic: a head from the database must not make the
// arithmetic undefined.
std::int64_t timeAt(std::int64_t start, std::int64_t i, std::int64_t period) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(start) +
                                   static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(period));
}

// The DF1 map's rows before they are written: the numeric, histogram and text columns read once,
// and the cells of each interval in column order. Intervals of distinct times hold the values of
// their own index; rows of one time (a period of 0, or one that wraps around onto an earlier time)
// share that time's cells. Both the document and the streamed text are written from it.
class df1Rows {
 public:
  explicit df1Rows(const DF4Result& r) : start_(r.Head.Start), period_(r.Head.Period), count_(r.Head.Count) {
    for (std::size_t c = 0; c < r.Data.size() && c < r.Meta.size(); ++c) {
      const std::string& kind = r.Meta[c].Kind;
      column col;
      if (kind == "numeric") {
        col.numeric = r.Data[c].Numeric();
        col.size = col.numeric.size();
      } else if (kind == "histogram") {
        col.kind = column::kinds::histogram;
        col.histogram = r.Data[c].Histogram();
        col.size = col.histogram.size();
      } else if (kind == "text") {
        col.kind = column::kinds::text;
        col.text = r.Data[c].Text();
        col.size = col.text.size();
      } else {
        continue;
      }
      columns_.push_back(std::move(col));
    }
    if (distinctTimes()) return;
    shared_.emplace();
    for (std::int64_t i = 0; i < count_; ++i) shared_->try_emplace(timeAt(start_, i, period_));
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      for (std::size_t j = 0; j < columns_[c].size && static_cast<std::int64_t>(j) < count_; ++j) {
        auto it = shared_->find(timeAt(start_, static_cast<std::int64_t>(j), period_));
        if (it == shared_->end()) continue;
        if (columns_[c].kind == column::kinds::histogram) it->second.histogram = true;
        it->second.cells.push_back({c, j});
      }
    }
  }

  struct cell {
    std::size_t column;
    std::size_t index;
  };

  // Calls row(time, period or 0, cells) for each interval, or empty() for one without values.
  template <class Row, class Empty>
  void ForEach(Row&& row, Empty&& empty) const {
    if (shared_) {
      for (std::int64_t i = 0; i < count_; ++i) {
        const std::int64_t t = timeAt(start_, i, period_);
        const point& p = shared_->at(t);
        if (p.cells.empty()) {
          empty();
          continue;
        }
        row(t, p.histogram && period_ > 0 ? period_ : 0, p.cells);
      }
      return;
    }
    std::vector<cell> cells;
    cells.reserve(columns_.size());
    for (std::int64_t i = 0; i < count_; ++i) {
      const auto index = static_cast<std::size_t>(i);
      cells.clear();
      bool histogram = false;
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (index >= columns_[c].size) continue;
        cells.push_back({c, index});
        histogram = histogram || columns_[c].kind == column::kinds::histogram;
      }
      if (cells.empty()) {
        empty();
        continue;
      }
      row(timeAt(start_, i, period_), histogram && period_ > 0 ? period_ : 0, cells);
    }
  }
  std::int64_t End() const { return timeAt(start_, count_, period_); }

  // Writes one cell through the writer's null, float, text and bucket-map steps.
  template <class Writer>
  void Write(const cell& c, Writer& w) const {
    const column& col = columns_[c.column];
    switch (col.kind) {
      case column::kinds::numeric:
        if (const auto& v = col.numeric[c.index]) return w.Float(*v);
        return w.Null();
      case column::kinds::histogram:
        if (const auto& v = col.histogram[c.index]) return w.Buckets(*v);
        return w.Null();
      case column::kinds::text:
        if (const auto& v = col.text[c.index]) return w.Text(*v);
        return w.Null();
    }
  }

 private:
  struct column {
    enum class kinds { numeric, histogram, text };
    kinds kind = kinds::numeric;
    std::vector<std::optional<double>> numeric;
    std::vector<tolvarkit::DF4Value::BucketsPtr> histogram;
    std::vector<std::optional<std::string>> text;
    std::size_t size = 0;
  };
  struct point {
    bool histogram = false;
    std::vector<cell> cells;
  };

  // Whether the count's times are all different. Time i is start + i * period modulo 2^64, so two
  // rows d apart meet when d * period is a multiple of 2^64: with period = 2^k * odd, first at
  // d = 2^(64-k).
  bool distinctTimes() const {
    if (period_ == 0) return count_ <= 1;
    const int k = std::countr_zero(static_cast<std::uint64_t>(period_));
    return k < 2 || count_ <= 0 || static_cast<std::uint64_t>(count_) <= (std::uint64_t{1} << (64 - k));
  }

  std::int64_t start_, period_, count_;
  std::vector<column> columns_;
  // The rows' cells by time, where times repeat.
  std::optional<std::map<std::int64_t, point>> shared_;
};

// The cells as document values.
struct valueCells {
  json::Value& values;
  void Null() { values.push_back(nullptr); }
  void Float(double v) { values.push_back(v); }
  void Text(const std::string& v) { values.push_back(v); }
  void Buckets(const tolvarkit::DF4Value::Buckets& buckets) {
    json::Value out = json::Value::object();
    for (const auto& [bucket, n] : buckets) out[bucket] = n;
    values.push_back(std::move(out));
  }
};

// The cells as streamed text.
struct streamCells {
  json::Stream& s;
  void Null() { s.Null(); }
  void Float(double v) { s.Float(v); }
  void Text(const std::string& v) { s.Text(v); }
  void Buckets(const tolvarkit::DF4Value::Buckets& buckets) {
    s.BeginObject();
    for (const auto& [bucket, n] : buckets) s.Key(bucket).Integer(n);
    s.EndObject();
  }
};

}  // namespace

DF4Result DF4Result::From(const lumbra::DF4Response& response) {
  DF4Result out{response.Ver, response.Head, response.Meta, response.Data, response.Query};
  for (auto& column : out.Data) column.NullEmpty();
  return out;
}

errors::Result<json::Value> DF4Result::ToJSON() const {
  return lumbra::DF4ResponseToJSON(lumbra::DF4Response{Ver, Head, Meta, Data, {}});
}

json::Value DF4Result::APIFormat() const {
  const df1Rows plan(*this);
  json::Value rows = json::Value::array();
  // The head's count comes from the database: what is reserved ahead stops at 4,096 rows, and a
  // longer list grows as it is written.
  rows.get_ref<json::Value::array_t&>().reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(Head.Count, 0, 4096)));
  plan.ForEach(
      [&](std::int64_t t, std::int64_t period, const std::vector<df1Rows::cell>& cells) {
        json::Value values = json::Value::array();
        values.get_ref<json::Value::array_t&>().reserve(cells.size());
        valueCells writer{values};
        for (const auto& c : cells) plan.Write(c, writer);
        json::Value row = json::Value::array();
        row.get_ref<json::Value::array_t&>().reserve(3);
        row.push_back(t);
        if (period > 0) row.push_back(period);
        row.push_back(std::move(values));
        rows.push_back(std::move(row));
      },
      [&] { rows.push_back(nullptr); });

  // Members in ascending key order, as the map form has them.
  json::Value out = json::Value::object();
  out["_data"] = std::move(rows);
  out["_end"] = plan.End();
  out["_period"] = Head.Period;
  out["_query"] = Query;
  out["_start"] = Head.Start;
  return out;
}

void DF4Result::AppendAPIFormat(std::string& out, bool escapeHTML) const {
  const df1Rows plan(*this);
  json::Stream s(out, escapeHTML);
  streamCells writer{s};
  s.BeginObject().Key("_data").BeginArray();
  plan.ForEach(
      [&](std::int64_t t, std::int64_t period, const std::vector<df1Rows::cell>& cells) {
        s.BeginArray().Integer(t);
        if (period > 0) s.Integer(period);
        s.BeginArray();
        for (const auto& c : cells) plan.Write(c, writer);
        s.EndArray().EndArray();
      },
      [&] { s.Null(); });
  s.EndArray();
  s.Key("_end").Integer(plan.End());
  s.Key("_period").Integer(Head.Period);
  s.Key("_query").Text(Query);
  s.Key("_start").Integer(Head.Start);
  s.EndObject();
}

}  // namespace dravik::data
