/*
 * Assembles a Service from its collaborators and supplies the small classes that fit them to the
 * interfaces it expects. NewService creates the store, then a factory that wraps a fresh agent
 * client in an adapter each time an address and CN map are passed to it. The adapter forwards its
 * calls unchanged, so results and errors reach the service as the client gave them. Where there is
 * no time-series gateway, a stateless substitute answers with an error.
 */
#include "check/service.h"

#include "check/db/check_db.h"
#include "logger/log.h"

namespace dravik::check {

namespace {

class ClientAdapter final : public VantrelClient {
 public:
  // The client must not be null: the methods below call through it without a test.
  explicit ClientAdapter(std::shared_ptr<vantrel::Client> c) : c_(std::move(c)) {}
  errors::Status TavoDeleteCheck(const request::Context& ctx, std::string_view uuid, const Parts& extra) override {
    return c_->TavoDeleteCheck(ctx, uuid, extra);
  }
  errors::Status TavoDeleteFilter(const request::Context& ctx, std::string_view id, const Parts& extra) override {
    return c_->TavoDeleteFilter(ctx, id, extra);
  }
  errors::Result<vantrel::Check> TavoShowCheck(const request::Context& ctx, std::string_view uuid,
                                               const Parts& extra) override {
    return c_->TavoShowCheck(ctx, uuid, extra);
  }
  errors::Result<vantrel::Filterset> TavoShowFilter(const request::Context& ctx, std::string_view id,
                                                    const Parts& extra) override {
    return c_->TavoShowFilter(ctx, id, extra);
  }
  errors::Result<vantrel::Check> TavoSubmitCheck(const request::Context& ctx, std::string_view uuid,
                                                 std::string_view definition, const Parts& extra) override {
    return c_->TavoSubmitCheck(ctx, uuid, definition, extra);
  }
  errors::Result<vantrel::Filterset> TavoSubmitFilter(const request::Context& ctx, std::string_view name,
                                                      std::string_view definition, const Parts& extra) override {
    return c_->TavoSubmitFilter(ctx, name, definition, extra);
  }
  errors::Result<vantrel::Check> TavoTestCheck(const request::Context& ctx, std::string_view definition,
                                               const Parts& extra) override {
    return c_->TavoTestCheck(ctx, definition, extra);
  }
  // Acts on the shared client itself, not on a setting of the adapter.
  void SetDebug(bool debug) override { c_->SetDebug(debug); }
  errors::Result<vantrel::Reverses> BrimcastShowReverse(const request::Context& ctx) override {
    return c_->BrimcastShowReverse(ctx);
  }

 private:
  std::shared_ptr<vantrel::Client> c_;
};

// NewService refuses a null Lumbra, so this object lets the service be built without a gateway; a
// tag update then fails with ErrUnavailable instead of passing as done.
class Unavailable final : public Lumbra {
 public:
  errors::Result<std::int64_t> UpdateCheckTags(const request::Context&, std::string_view,
                                               const std::vector<std::string>&) override {
    return std::unexpected(errors::New(errors::ErrUnavailable, "time-series gateway is not available"));
  }
};

}  // namespace

std::shared_ptr<Lumbra> UnavailableLumbra() { return std::make_shared<Unavailable>(); }

std::shared_ptr<VantrelClient> AdaptVantrelClient(std::shared_ptr<vantrel::Client> client) {
  return std::make_shared<ClientAdapter>(std::move(client));
}

// Only a missing logger is replaced here; the other collaborators are stored as given, and
// NewService is where the time-series view and store are tested.
Service::Service(std::shared_ptr<DB> db, std::shared_ptr<Lumbra> idb, std::shared_ptr<logger::Logger> log,
                 std::shared_ptr<cache::MemcacheClient> mc, VantrelFactory vantrel)
    : db_(std::move(db)), idb_(std::move(idb)), log_(log ? std::move(log) : logger::NullLog()), mc_(std::move(mc)),
      vantrel_(std::move(vantrel)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql,
                                    std::shared_ptr<Lumbra> idb, std::shared_ptr<cache::MemcacheClient> mc,
                                    std::shared_ptr<stats::Telemetry> tel) {
  if (!idb) return nullptr;
  auto store = db::NewCheckDB(std::move(sql));
  if (!store) return nullptr;
  // Has to precede the factory, which copies the logger pointer when it is created; a later
  // replacement would not reach the clients.
  if (!log) log = logger::NullLog();
  // Captures by value because the factory outlives this call. Its copy of the logger also stays
  // valid when log is moved into the service below.
  VantrelFactory factory = [log, tel](std::string addr, std::shared_ptr<const vantrel::ClusterCNs> cns) {
    return AdaptVantrelClient(vantrel::NewClient(std::move(addr), std::move(cns), log, tel));
  };
  // Service derives from enable_shared_from_this, which works only if a shared_ptr owns the
  // object.
  return std::make_shared<Service>(std::move(store), std::move(idb), std::move(log), std::move(mc),
                                   std::move(factory));
}

}  // namespace dravik::check
