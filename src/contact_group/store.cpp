/*
 * Row-by-row defaults for the bulk saves: each hands its rows to one shared loop, which calls the
 * matching virtual single-row save with the same context and transaction. A store that overrides
 * only the single-row saves therefore gets working bulk ones.
 */
#include "contact_group/store.h"

namespace dravik::contact_group {
namespace {

template <class Row, class Save>
errors::Status saveEach(const std::vector<Row>& rows, Save save) {
  // Nothing here undoes rows saved before a failure; that is left to the caller's transaction.
  for (const auto& row : rows) {
    if (auto saved = save(&row); !saved) return std::unexpected(saved.error());
  }
  return {};
}

}  // namespace

errors::Status DB::SaveExternalContacts(const request::Context& ctx, sqldb::SQLTX* tx,
                                        std::vector<db::ExternalContact> rows) {
  return saveEach(rows, [&](const db::ExternalContact* row) { return SaveExternalContact(ctx, tx, row); });
}

errors::Status DB::SaveUserContacts(const request::Context& ctx, sqldb::SQLTX* tx, std::vector<db::UserContact> rows) {
  return saveEach(rows, [&](const db::UserContact* row) { return SaveUserContact(ctx, tx, row); });
}

errors::Status DB::SaveEscalations(const request::Context& ctx, sqldb::SQLTX* tx, std::vector<db::Escalation> rows) {
  return saveEach(rows, [&](const db::Escalation* row) { return SaveEscalation(ctx, tx, row); });
}

}  // namespace dravik::contact_group
