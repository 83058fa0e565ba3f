// A gateway view that answers set responses or failures and keeps what it was handed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data/lumbra.h"

namespace dravik::data::testing {

// Stands in for the gateway in service tests without any network. A test sets the public answer
// fields, runs the code under test, then reads the counters and recorded arguments. Answers are
// looked up at call time and returned by value, so a test can swap one between two calls on the
// same object. The three windowed reads share one record and the PromQL operations share one
// answer, so the latest call overwrites what an earlier one left there. The fields are plain and
// unsynchronised, so calls and checks belong on one thread.
class FakeLumbra : public Lumbra {
 public:
  // Copies the record out of the pointer, so the test can inspect it after the caller's query is
  // gone. The query must not be null here, unlike in the PromQL operations.
  errors::Result<lumbra::DF4Response> FetchData(const request::Context&, std::int32_t accountID,
                                                const lumbra::FetchQuery* query) override {
    ++fetches;
    fetchAccount = accountID;
    fetchRecord = *query;
    return fetchAnswer;
  }
  errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context&, std::int32_t, std::string_view query,
                                                     const tolvarkit::FindTagsOptions& options) override {
    // The view is copied into a string because the caller's text may not outlive the call.
    findQuery = std::string(query);
    findOptions = options;
    return findAnswer;
  }
  lumbra::ZELKAnswer GetZELKQuery(const request::Context&, const lumbra::ZELKQuery* query) override {
    record = *query;
    ++calls;
    return answer;
  }
  errors::Result<std::vector<std::string>> GetCheckTags(const request::Context&, std::string_view uuid) override {
    // Counted before the lookup, so a read that finds no tags counts too. Tests use this to see
    // how far an ownership check got before it stopped.
    ++tagReads;
    auto it = tags.find(std::string(uuid));
    // A UUID missing from the map is a not-found error, while one mapped to an empty list is a
    // successful answer without tags.
    if (it == tags.end()) return std::unexpected(errors::New(errors::ErrNotFound, "check tags data not found"));
    return it->second;
  }
  errors::Result<std::vector<lumbra::HistogramValue>> GetHistogramData(const request::Context&, std::string_view uuid,
                                                                       std::string_view metric,
                                                                       std::chrono::nanoseconds period,
                                                                       lumbra::ValueTime start,
                                                                       lumbra::ValueTime end) override {
    // The window is recorded but not applied: the preset values come back whole, whatever period,
    // start and end were asked for.
    noteRead(uuid, metric, period, start, end);
    return histograms;
  }
  errors::Result<std::vector<lumbra::RollupAllValue>> GetRollupAllData(const request::Context&, std::string_view uuid,
                                                                       std::string_view metric,
                                                                       std::chrono::nanoseconds period,
                                                                       lumbra::ValueTime start,
                                                                       lumbra::ValueTime end) override {
    noteRead(uuid, metric, period, start, end);
    return rollups;
  }
  errors::Result<std::vector<lumbra::RollupValue>> GetRollupData(const request::Context&, std::string_view,
                                                                 std::string_view, std::chrono::nanoseconds,
                                                                 lumbra::ValueTime, lumbra::ValueTime,
                                                                 std::string_view) override {
    // Leaves lastRead untouched and has no preset answer, so a test cannot observe this call
    // through the fake.
    return std::vector<lumbra::RollupValue>{};
  }
  errors::Result<std::vector<lumbra::TextValue>> GetTextData(const request::Context&, std::string_view uuid,
                                                             std::string_view metric, lumbra::ValueTime start,
                                                             lumbra::ValueTime end) override {
    // A text read has no period, so zero is recorded in its place.
    noteRead(uuid, metric, std::chrono::nanoseconds(0), start, end);
    return texts;
  }

  lumbra::ZELKAnswer answer{};
  std::optional<lumbra::ZELKQuery> record;
  int calls = 0;

  // Starts as an empty success. Assigning a std::unexpected makes the following fetches fail while
  // still being counted and recorded.
  errors::Result<lumbra::DF4Response> fetchAnswer = lumbra::DF4Response{};
  std::optional<lumbra::FetchQuery> fetchRecord;
  std::int32_t fetchAccount = 0;
  int fetches = 0;

  errors::Result<tolvarkit::FindTagsResult> findAnswer = tolvarkit::FindTagsResult{};
  std::string findQuery;
  tolvarkit::FindTagsOptions findOptions{};

  std::map<std::string, std::vector<std::string>> tags;  // check UUID to its tags
  int tagReads = 0;

  errors::Result<std::vector<lumbra::RollupAllValue>> rollups = std::vector<lumbra::RollupAllValue>{};
  errors::Result<std::vector<lumbra::HistogramValue>> histograms = std::vector<lumbra::HistogramValue>{};
  errors::Result<std::vector<lumbra::TextValue>> texts = std::vector<lumbra::TextValue>{};

  struct Read {
    std::string uuid;
    std::string metric;
    std::chrono::nanoseconds period{0};
    lumbra::ValueTime start{};
    lumbra::ValueTime end{};
  };
  // Empty until the first histogram, rollup-all or text read, then holds the latest of them. It
  // does not tell which of the three it was.
  std::optional<Read> lastRead;

  // PromQL: every operation answers promql and keeps its record (and the label name).
  lumbra::PromQLAnswer GetPromQLInstantQuery(const request::Context&, const lumbra::PromQLInstantQuery* q) override {
    return keep(instant, q, "instant");
  }
  lumbra::PromQLAnswer GetPromQLRangeQuery(const request::Context&, const lumbra::PromQLRangeQuery* q) override {
    return keep(range, q, "range");
  }
  lumbra::PromQLAnswer GetPromQLSeriesQuery(const request::Context&, const lumbra::PromQLSeriesQuery* q) override {
    return keep(series, q, "series");
  }
  lumbra::PromQLAnswer GetPromQLLabelQuery(const request::Context&, const lumbra::PromQLLabelQuery* q) override {
    return keep(labels, q, "labels");
  }
  lumbra::PromQLAnswer GetPromQLLabelValuesQuery(const request::Context&, std::string_view name,
                                                 const lumbra::PromQLLabelQuery* q) override {
    // Label values use the same slot as the label query, so lastOperation is what tells the two
    // apart. The name stays set after later operations of other kinds.
    label = std::string(name);
    return keep(labels, q, "label values");
  }
  lumbra::PromQLAnswer GetPromQLMetadataQuery(const request::Context&, const lumbra::PromQLMetadataQuery* q) override {
    return keep(metadata, q, "metadata");
  }
  lumbra::PromQLAnswer promql{};
  std::optional<lumbra::PromQLInstantQuery> instant;
  std::optional<lumbra::PromQLRangeQuery> range;
  std::optional<lumbra::PromQLSeriesQuery> series;
  std::optional<lumbra::PromQLLabelQuery> labels;
  std::optional<lumbra::PromQLMetadataQuery> metadata;
  std::string label;
  std::string lastOperation;  // the operation of the last PromQL call
  int promqlCalls = 0;

 private:
  void noteRead(std::string_view uuid, std::string_view metric, std::chrono::nanoseconds period,
                lumbra::ValueTime start, lumbra::ValueTime end) {
    lastRead = Read{std::string(uuid), std::string(metric), period, start, end};
  }
  // Shared tail of the PromQL operations. Record is deduced from both the slot and the pointer, so
  // pairing a query with a slot of another type does not compile.
  template <class Record>
  lumbra::PromQLAnswer keep(std::optional<Record>& slot, const Record* q, const char* operation) {
    // A null query empties the slot, so a record from an earlier call cannot be mistaken for this
    // one's. The call is counted either way.
    slot = q ? std::optional<Record>(*q) : std::nullopt;
    lastOperation = operation;
    ++promqlCalls;
    return promql;
  }
};

}  // namespace dravik::data::testing
