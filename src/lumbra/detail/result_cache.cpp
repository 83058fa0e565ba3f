#include "lumbra/detail/result_cache.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "request/accessors.h"

namespace dravik::lumbra {

CacheSettings CacheSettings::Read() {
  CacheSettings s;
  s.expiration = config::LumbraZELKCacheExpiration();
  s.runningWait = config::LumbraZELKCacheRunningWait();
  s.runningExpiration = config::LumbraZELKCacheRunningExpiration();
  s.minExecution = config::LumbraZELKCacheMinExecutionTime();
  return s;
}

void Writers::Add() {
  std::lock_guard lock(mu_);
  ++running_;
}

void Writers::Done() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) cv_.notify_all();
}

bool Writers::Wait(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void CacheSite::Warn(const request::Context& ctx, const errors::Error& err, const std::string& message) const {
  log->Write(ctx, logger::LvlWarn, err, &data, message);
}

void markRunning(const request::Context& ctx, const CacheSite& site) {
  if (!site.mc || !site.settings.Marking()) return;
  cache::Item item;
  item.Key = site.key;
  item.Value = "{\"running\":true}\n";
  item.Expiration = site.settings.runningExpiration;
  if (auto st = site.mc->Set(ctx, item); !st) site.Warn(ctx, st.error(), site.texts->setRunning);
}

void startWriter(const request::Context& ctx, CacheSite site, std::shared_ptr<Writers> writers,
                 std::chrono::nanoseconds runTime, bool cancelled, std::function<errors::Result<std::string>()> encode) {
  writers->Add();
  std::thread([ctx = request::ContextCopyWithoutTimeout(ctx), site = std::move(site), writers, runTime, cancelled,
               encode = std::move(encode)] {
    bool stored = false;
    if (runTime > site.settings.minExecution && !cancelled) {
      if (auto text = encode(); !text) {
        site.Warn(ctx, text.error(), site.texts->encodeResult);
      } else if (text->size() < kMaxCachedRecord) {
        cache::Item item;
        item.Key = site.key;
        item.Value = std::move(*text);
        item.Expiration = site.settings.expiration;
        if (auto st = site.mc->Set(ctx, item); !st)
          site.Warn(ctx, st.error(), site.texts->setResult);
        else
          stored = true;
      }
    }
    if (!stored && site.settings.runningExpiration >= 0) {
      if (auto st = site.mc->Delete(ctx, site.key); !st) site.Warn(ctx, st.error(), site.texts->deleteRunning);
    }
    writers->Done();
  }).detach();
}

}  // namespace dravik::lumbra
