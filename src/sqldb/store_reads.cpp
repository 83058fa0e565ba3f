/*
 * Turns the outcome of a statement into what a store hands back: a failure gains a code and
 * message, and a finished exec gives its row count.
 */
#include "sqldb/store_reads.h"

namespace dravik::sqldb {

errors::Error ListFailure(const errors::Error& err, std::string message, const errors::Code& code) {
  if (errors::ErrorHas(&err, "unable to parse query")) return err;
  return errors::Wrap(err, code, std::move(message));
}

errors::Result<std::int64_t> ChangedRows(const request::Context& ctx, errors::Result<SQLResult> ran,
                                         std::string_view runMessage, std::string_view countMessage) {
  if (!ran) return std::unexpected(errors::Wrap(ran.error(), errors::ErrInvalidValue, std::string(runMessage)));
  // Checked after the run failure, so a failed exec keeps runMessage even when the request has
  // ended too.
  if (auto st = Live(ctx); !st) return std::unexpected(st.error());
  auto count = ran->RowsAffected();
  if (!count) return std::unexpected(errors::Wrap(count.error(), errors::ErrDatabase, std::string(countMessage)));
  return *count;
}

}  // namespace dravik::sqldb
