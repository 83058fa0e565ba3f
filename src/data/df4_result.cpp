#include "data/df4_result.h"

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
// and per distinct time the cells it holds in column order. Rows of one time (a period of 0) share
// its cells. Both the document and the streamed text are written from it.
class df1Rows {
 public:
  explicit df1Rows(const DF4Result& r) : start_(r.Head.Start), period_(r.Head.Period), count_(r.Head.Count) {
    for (std::int64_t i = 0; i < count_; ++i) points_.try_emplace(timeAt(start_, i, period_));
    for (std::size_t c = 0; c < r.Data.size() && c < r.Meta.size(); ++c) {
      const std::string& kind = r.Meta[c].Kind;
      column col;
      std::size_t n = 0;
      if (kind == "numeric") {
        col.numeric = r.Data[c].Numeric();
        n = col.numeric.size();
      } else if (kind == "histogram") {
        col.kind = column::kinds::histogram;
        col.histogram = r.Data[c].Histogram();
        n = col.histogram.size();
      } else if (kind == "text") {
        col.kind = column::kinds::text;
        col.text = r.Data[c].Text();
        n = col.text.size();
      } else {
        continue;
      }
      columns_.push_back(std::move(col));
      for (std::size_t j = 0; j < n && static_cast<std::int64_t>(j) < count_; ++j) {
        auto it = points_.find(timeAt(start_, static_cast<std::int64_t>(j), period_));
        if (it == points_.end()) continue;
        if (columns_.back().kind == column::kinds::histogram) it->second.histogram = true;
        it->second.cells.push_back({columns_.size() - 1, j});
      }
    }
  }

  // Calls row(time, period or 0, cells) for each interval, or empty(time) for one without values.
  template <class Row, class Empty>
  void ForEach(Row&& row, Empty&& empty) const {
    for (std::int64_t i = 0; i < count_; ++i) {
      const std::int64_t t = timeAt(start_, i, period_);
      const point& p = points_.at(t);
      if (p.cells.empty()) {
        empty();
        continue;
      }
      row(t, p.histogram && period_ > 0 ? period_ : 0, p.cells);
    }
  }
  std::int64_t End() const { return timeAt(start_, count_, period_); }

  struct cell {
    std::size_t column;
    std::size_t index;
  };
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
  };
  struct point {
    bool histogram = false;
    std::vector<cell> cells;
  };
  std::int64_t start_, period_, count_;
  std::vector<column> columns_;
  std::map<std::int64_t, point> points_;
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
  plan.ForEach(
      [&](std::int64_t t, std::int64_t period, const std::vector<df1Rows::cell>& cells) {
        json::Value values = json::Value::array();
        valueCells writer{values};
        for (const auto& c : cells) plan.Write(c, writer);
        json::Value row = json::Value::array();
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
