// The check-tag refresh of a renamed group: every active check on the group's agents carries the
// group's name among its tags in the time-series database.
#include <nlohmann/json.hpp>

#include "broker/service.h"
#include "logger/log.h"

namespace dravik::broker {

void Service::updateCheckTags(const request::Context& ctx, std::int32_t groupID) {
  const logger::Data data{{"procedure", "updateCheckTags"}, {"tavo_group_id", groupID}};
  if (!idb_) {
    log_->Write(ctx, logger::LvlError, errors::New(errors::ErrClient, "Lumbra client not initialized"), &data,
                "unable to update check tags");
    return;
  }
  // The task holds its own references: the request and its service may be gone long before it ends.
  auto task = [store = db_, idb = idb_, log = log_, data, groupID](const request::Context& tctx, std::stop_token stop) {
    auto tags = store->GetClusterCheckTags(tctx, nullptr, groupID);
    if (!tags) {
      log->Write(tctx, logger::LvlError, tags.error(), &data, "unable to retrieve tavo group check tags");
      return;
    }
    for (const auto& [uuid, list] : *tags) {
      if (stop.stop_requested() || tctx.Done()) {
        log->Write(tctx, logger::LvlWarn, logger::ErrorArg(), &data, "check tag refresh stopped before its end");
        return;
      }
      if (auto st = idb->UpdateCheckTags(tctx, uuid, list); !st) {
        logger::Data failed = data;
        failed.emplace("check_uuid", uuid);
        log->Write(tctx, logger::LvlError, st.error(), &failed, "unable to update tavo group check tags");
      }
    }
    logger::Data done = data;
    json::Value all = json::Value::object();
    for (const auto& [uuid, list] : *tags) all[uuid] = list;
    done.emplace("cluster_tags", std::move(all));
    log->Write(tctx, logger::LvlDebug, logger::ErrorArg(), &done, "updated cluster tags");
  };
  if (!tasks_->Start(ctx, std::move(task))) {
    log_->Write(ctx, logger::LvlError, errors::New(errors::ErrUnavailable, "the server is closing"), &data,
                "unable to update check tags");
  }
}

}  // namespace dravik::broker
