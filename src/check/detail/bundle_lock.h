// One write of a bundle at a time. A bundle save reads the stored bundle, fills the fields its
// body leaves out from it, activates and withdraws checks on the agents (each in a transaction of
// its own, under a deadline of its own) and stores the bundle row last; a delete withdraws every
// check and marks the row last. Two such writes of one bundle interleaved would lose one save's
// fields, or leave a bundle marked deleted with a check still running. So every save of an
// existing bundle and every delete first takes the bundle's lock, and gives it up with its last
// write, which runs in the lock's transaction.
//
// The lock is a transaction-level advisory lock on one pooled connection, taken with
// pg_try_advisory_xact_lock and retried after a short sleep until the write's deadline: a write
// waiting for another holds no connection. A holder keeps its connection for the length of its
// agent calls and needs another for its own statements, so holders are also bounded to half the
// pool (a second advisory lock among as many slots, per process), which leaves the other half to
// the holders' statements and to every other request: bundle writes of many bundles at once wait
// for a slot instead of taking every connection and waiting for one more.
#pragma once

#include <cstdint>
#include <memory>

#include "check/store.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"
#include "sqldb/tx_guard.h"

namespace dravik::check::detail {

class BundleLock {
 public:
  // Takes the lock of bundle id. The transaction lives as long as the request (txCtx); the wait
  // ends with waitCtx's deadline, as its failure.
  static errors::Result<BundleLock> Take(const request::Context& txCtx, const request::Context& waitCtx, DB& db,
                                         std::int32_t id);

  BundleLock(BundleLock&&) noexcept = default;
  BundleLock& operator=(BundleLock&&) noexcept = default;

  // The transaction the last write runs in.
  sqldb::SQLTX* Tx() const { return tx_->Tx(); }
  // Commits (the last write and the lock's release), or rolls back when given the write's failure.
  errors::Status Close(const errors::Error* failure) { return tx_->Close(failure); }

 private:
  explicit BundleLock(std::unique_ptr<sqldb::TxGuard> tx) : tx_(std::move(tx)) {}
  // A lock given up without Close rolls back and releases.
  std::unique_ptr<sqldb::TxGuard> tx_;
};

}  // namespace dravik::check::detail
