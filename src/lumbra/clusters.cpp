// The account's cluster and the cluster's record: the cluster service's cache entries first, the
// tables behind them when an entry is missing or unreadable. Nothing is written back.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "cache/keys.h"
#include "logger/logger.h"
#include "lumbra/client.h"
#include "sqldb/sqldb.h"
#include "toolkit/parse_number.h"

namespace dravik::lumbra {

namespace {

errors::Error notConnected() {
  return errors::New(errors::ErrCache, "client not connected to service cache or database");
}

// Kind and status must both match. A not-found error with another status is logged like any other
// cache failure.
bool isMiss(const errors::Error& err) { return err.Is(errors::ErrNotFound) && err.Status == 404; }

}  // namespace

// Takes the first non-zero id, from the cache or else from the accounts table. A cache failure, an
// entry that is no number and a cached 0 all fall through to the table, so a bad cache entry costs
// a query but not the answer. With only a cache connected, a plain miss already ends in the
// Forbidden error at the bottom.
errors::Result<std::int32_t> Client::GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) {
  // Taken once, so the tests for null and the calls further down work on the same handles.
  const Fields f = fields();
  if (!f.cache && !f.db) return std::unexpected(notConnected());

  if (f.cache) {
    // The authentication stage asks first, for every request: an entry the route will read for the
    // account comes along in the same round trip, and the record itself usually came along with the
    // caller's credentials (the stage expects this key for the account).
    auto item = f.cache->GetReadingAhead(ctx, cache::KeyAccountTolvarClusterID(accountID), accountID);
    if (!item) {
      if (!isMiss(item.error())) {
        const logger::Data data{{"account_id", accountID}};
        f.log->Write(ctx, logger::LvlError, item.error(), &data, "unable to get cached Lumbra cluster id for account");
      }
    } else if (auto id = toolkit::ParseDecimalInt32(item->Value); !id) {
      const logger::Data data{{"account_id", accountID}, {"data", item->Value}};
      const auto err = errors::New(errors::ErrCache, "invalid data in account Lumbra cluster id cache");
      f.log->Write(ctx, logger::LvlError, err, &data, err.Msg);
    } else if (*id != 0) {
      return *id;
    }
  }

  if (f.db) {
    std::int32_t id = 0;
    // A null cluster column of an active account reads as cluster 1. A stored 0 stays 0 and is
    // refused below, and an account that is not active gives no row at all.
    auto row = f.db->QueryRow(ctx,
                              "SELECT COALESCE(tolvar_cluster_id, 1) FROM accounts "
                              "WHERE account_id = $1 AND status = 'active' LIMIT 1",
                              accountID);
    if (auto st = row->Scan(&id); !st) {
      // A missing row is no database failure: it leaves this branch and ends as Forbidden, the
      // same answer for an unknown account as for an inactive one.
      if (!sqldb::IsNoRows(st.error()))
        return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to access account Lumbra cluster ID"));
    } else if (id != 0) {
      return id;
    }
  }
  return std::unexpected(errors::New(errors::ErrForbidden, "not authorized to access requested account"));
}

// Uses the same order of sources as GetLumbraClusterID, but a record found in neither is NotFound
// instead of Forbidden, and a read failure of the table is returned at once.
errors::Result<Cluster> Client::GetLumbraCluster(const request::Context& ctx, std::int32_t clusterID) {
  const Fields f = fields();
  if (!f.cache && !f.db) return std::unexpected(notConnected());

  if (f.cache) {
    auto item = f.cache->Get(ctx, cache::KeyTolvarCluster(clusterID));
    if (!item) {
      if (!isMiss(item.error())) {
        const logger::Data data{{"tolvar_cluster_id", clusterID}};
        f.log->Write(ctx, logger::LvlError, item.error(), &data, "unable to get cached Lumbra cluster data");
      }
    } else if (auto record = DecodeCluster(item->Value); !record) {
      const logger::Data data{{"tolvar_cluster_id", clusterID}, {"data", item->Value}};
      const auto err = errors::New(errors::ErrCache, "invalid data in Lumbra cluster cache");
      f.log->Write(ctx, logger::LvlError, err, &data, err.Msg);
    } else if (*record && (*record)->TolvarClusterID != 0) {
      // The inner star opens the result, the outer one the optional. A cached JSON null decodes
      // without error but holds no record, and a record without an id has 0 there; both go on to
      // the database with no log line.
      return std::move(**record);
    }
  }

  if (f.db) {
    Cluster c;
    auto row = f.db->QueryRow(ctx,
                              "SELECT tolvar_cluster_id, owner_account_id, hosts, description FROM tolvar_clusters "
                              "WHERE tolvar_cluster_id = $1 LIMIT 1",
                              clusterID);
    // The targets must stay in the column order of the SELECT. Description is an optional, so a
    // null in that column can be told from an empty text.
    if (auto st = row->Scan(&c.TolvarClusterID, &c.OwnerAccountID, &c.Hosts, &c.Description); !st) {
      if (!sqldb::IsNoRows(st.error()))
        return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to access Lumbra cluster"));
    } else if (c.TolvarClusterID != 0) {
      return c;
    }
  }
  return std::unexpected(errors::New(errors::ErrNotFound, "Lumbra cluster not found"));
}

}  // namespace dravik::lumbra
