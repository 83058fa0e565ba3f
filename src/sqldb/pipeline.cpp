/*
 * Keeps queued statements and their outcomes in two vectors of equal length, where one index names
 * both a statement and its slot. Statements go in through add, runPipeline runs them in that order
 * and hands each outcome to Settle, and the Take methods empty the slots. A slot starts as
 * monostate and returns to it once taken, so taking before the run, taking twice and taking as the
 * wrong kind all end in the notSettled error.
 */
#include "sqldb/pipeline.h"

#include <fmt/format.h>

#include "sqldb/detail/rows.h"

namespace dravik::sqldb {
namespace {

errors::Error notSettled(std::size_t index) {
  return errors::New(errors::ErrDatabase, fmt::format("pipeline statement {} has no result of that kind to take", index));
}

template <class T>
std::optional<T> take(std::vector<Pipeline::Settled>& settled, std::size_t index) {
  if (index >= settled.size()) return std::nullopt;
  auto* value = std::get_if<T>(&settled[index]);
  if (value == nullptr) return std::nullopt;
  // For Exec and Query, T is itself a Result, so a failed statement is still an outcome to take;
  // nullopt means only that the slot holds no T.
  T out = std::move(*value);
  settled[index] = std::monostate{};
  return out;
}

}  // namespace

std::size_t Pipeline::add(Kind kind, std::string sql, std::vector<Param> args) {
  statements_.push_back({kind, std::move(sql), std::move(args)});
  settled_.emplace_back();
  return statements_.size() - 1;
}

std::size_t Pipeline::Exec(std::string sql, std::vector<Param> args) {
  return add(Kind::Exec, std::move(sql), std::move(args));
}
std::size_t Pipeline::Query(std::string sql, std::vector<Param> args) {
  return add(Kind::Query, std::move(sql), std::move(args));
}
std::size_t Pipeline::QueryRow(std::string sql, std::vector<Param> args) {
  return add(Kind::QueryRow, std::move(sql), std::move(args));
}

void Pipeline::Settle(std::size_t index, Settled outcome) {
  if (index < settled_.size()) settled_[index] = std::move(outcome);
}

errors::Result<SQLResult> Pipeline::TakeExec(std::size_t index) {
  if (auto out = take<errors::Result<SQLResult>>(settled_, index)) return std::move(*out);
  return std::unexpected(notSettled(index));
}

errors::Result<std::unique_ptr<SQLRows>> Pipeline::TakeRows(std::size_t index) {
  if (auto out = take<errors::Result<std::unique_ptr<SQLRows>>>(settled_, index)) return std::move(*out);
  return std::unexpected(notSettled(index));
}

std::unique_ptr<SQLRow> Pipeline::TakeRow(std::size_t index) {
  if (auto out = take<std::unique_ptr<SQLRow>>(settled_, index)) return std::move(*out);
  // The error travels inside a row object, since this return type has no error of its own and an
  // empty slot must not give a null pointer.
  return std::make_unique<detail::ResultRow>(notSettled(index), detail::SpanFinisher());
}

void SQLStatements::runPipeline(const request::Context& ctx, Pipeline& pipeline) {
  const auto& statements = pipeline.Statements();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& s = statements[i];
    std::span<const Param> args(s.Args);
    switch (s.kind) {
      // A failed outcome is stored like a good one and the loop goes on, so later statements still
      // run.
      case Pipeline::Kind::Exec: pipeline.Settle(i, execContext(ctx, s.SQL, args)); break;
      case Pipeline::Kind::Query: pipeline.Settle(i, queryContext(ctx, s.SQL, args)); break;
      case Pipeline::Kind::QueryRow: pipeline.Settle(i, queryRowContext(ctx, s.SQL, args)); break;
    }
  }
}

}  // namespace dravik::sqldb
