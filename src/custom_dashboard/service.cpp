#include "custom_dashboard/service.h"

#include "custom_dashboard/db/custom_dashboard_db.h"
#include "custom_dashboard/detail/service_steps.h"
#include "logger/log.h"

namespace dravik::custom_dashboard {

namespace detail {
errors::Error InvalidUUID(std::string_view id) {
  return errors::New(errors::ErrInvalidValue, "invalid uuid: " + std::string(id));
}
}  // namespace detail

Service::Service(std::shared_ptr<DB> db, std::shared_ptr<logger::Logger> log)
    : db_(std::move(db)), log_(log ? std::move(log) : logger::NullLog()) {}

std::shared_ptr<Service> NewService(std::shared_ptr<logger::Logger> log, std::shared_ptr<sqldb::SQLDB> sql) {
  auto store = db::NewCustomDashboardDB(std::move(sql));
  if (!store) return nullptr;
  return std::make_shared<Service>(std::move(store), std::move(log));
}

}  // namespace dravik::custom_dashboard
