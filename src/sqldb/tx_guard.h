// Owns a transaction and ends it exactly once: Close commits it, or rolls it back when given the
// operation's failure; a transaction left open when the guard goes (an early return, an exception)
// is rolled back. Later Close calls change nothing, so no caller ever meets the handle's
// "already committed or rolled back" failure.
//
//   auto tx = db.BeginTx(ctx);  ...
//   sqldb::TxGuard guard(std::move(*tx));
//   auto result = work(guard.Tx());
//   if (auto st = guard.Close(result); !st) log(st.error());
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "errors/errors.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {

class TxGuard {
 public:
  explicit TxGuard(std::unique_ptr<SQLTX> tx) : tx_(std::move(tx)) {}
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
  ~TxGuard() {
    if (tx_ && !closed_) {
      const errors::Error abandoned = errors::New(errors::ErrDatabase, "transaction abandoned");
      (void)tx_->CloseTx(&abandoned);
    }
  }

  SQLTX* Tx() const { return tx_.get(); }
  bool Closed() const { return closed_; }

  // Rolls back when failure is given, commits otherwise; gives the outcome of that end. Only the
  // first call ends the transaction.
  errors::Status Close(const errors::Error* failure) {
    if (!tx_ || closed_) return {};
    closed_ = true;
    return tx_->CloseTx(failure);
  }
  errors::Status Close(const std::optional<errors::Error>& failure) { return Close(failure ? &*failure : nullptr); }
  template <class T>
  errors::Status Close(const errors::Result<T>& outcome) {
    return Close(outcome ? nullptr : &outcome.error());
  }

 private:
  std::unique_ptr<SQLTX> tx_;
  bool closed_ = false;
};

}  // namespace dravik::sqldb
