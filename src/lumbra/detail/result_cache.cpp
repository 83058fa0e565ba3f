/*
 * Holds the steps of the shared query cache that do not depend on the record type. A key first
 * gets the running marker, and a background thread later replaces it with the outcome or deletes
 * it; either one releases the readers that wait on the marker. Writers counts these threads so
 * that they can be waited for. Cache failures while marking or storing become warnings and do not
 * reach the query's caller.
 */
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
  // The count decides, not the wake-up: with no writer left this returns true at once, and a
  // spurious wake-up does not end the wait.
  return cv_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void CacheSite::Warn(const request::Context& ctx, const errors::Error& err, const std::string& message) const {
  if (!log->Enabled(logger::LvlWarn)) return;
  const logger::Data fields = data ? data() : logger::Data{};
  log->Write(ctx, logger::LvlWarn, err, &fields, message);
}

void CacheSite::Keep() {
  // The capture calls the old function before the assignment replaces it, so the fields are built
  // now and later calls return the saved copy.
  if (data) data = [fields = data()] { return fields; };
}

namespace {

errors::Error decodeError(std::string message) {
  return errors::New(errors::ErrParser, "unable to decode cache record: " + std::move(message));
}

}  // namespace

errors::Result<bool> readStoredOutcome(std::string_view text,
                                       const std::function<errors::Status(json::Value&)>& response,
                                       const std::function<errors::Status(json::Value&)>& error) {
  auto doc = json::Read(text);
  if (!doc) return std::unexpected(decodeError(doc.error().message));
  if (doc->is_null()) return false;
  if (!doc->is_object()) return std::unexpected(decodeError("not an object"));
  bool running = false;
  // A callback may already have taken its value when a later member fails, so on an error the
  // caller has to drop what it collected.
  for (auto& [key, member] : doc->items()) {
    if (member.is_null()) continue;
    if (key == "running") {
      if (!member.is_boolean()) return std::unexpected(decodeError("\"running\" is not a boolean"));
      running = member.get<bool>();
    } else if (key == "response") {
      if (auto st = response(member); !st) return std::unexpected(st.error());
    } else if (key == "error") {
      if (auto st = error(member); !st) return std::unexpected(st.error());
    }
  }
  return running;
}

void markRunning(const request::Context& ctx, const CacheSite& site) {
  if (!site.mc || !site.settings.Marking()) return;
  cache::Item item;
  item.Key = site.key;
  // Read back by readStoredOutcome, this gives true with neither callback called.
  item.Value = "{\"running\":true}\n";
  item.Expiration = site.settings.runningExpiration;
  if (auto st = site.mc->Set(ctx, item); !st) site.Warn(ctx, st.error(), site.texts->setRunning);
}

void startWriter(const request::Context& ctx, CacheSite site, std::shared_ptr<Writers> writers,
                 std::chrono::nanoseconds runTime, bool cancelled, std::function<errors::Result<std::string>()> encode) {
  // Both steps belong before the thread starts. Keep reads records that may be gone once the call
  // returns, and an Add inside the thread could come after a Wait that had already seen 0.
  site.Keep();
  writers->Add();
  // The site is moved in, but its texts are a plain pointer, so the CacheTexts must outlive the
  // thread.
  std::thread([ctx = request::ContextCopyWithoutTimeout(ctx), site = std::move(site), writers, runTime, cancelled,
               encode = std::move(encode)] {
    bool stored = false;
    // The comparison is strict: a run of exactly the minimum time is not stored. Short and
    // cancelled runs are not even encoded.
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
    // Catches each way of not storing: a short or cancelled run, a failed encode, a record that is
    // too long and a failed Set. With a negative running expiration no marker was written, so
    // there is none to remove.
    if (!stored && site.settings.runningExpiration >= 0) {
      if (auto st = site.mc->Delete(ctx, site.key); !st) site.Warn(ctx, st.error(), site.texts->deleteRunning);
    }
    // Comes after the cache calls, so that Wait does not report the writers done while one of them
    // is still talking to the cache.
    writers->Done();
  }).detach();
}

}  // namespace dravik::lumbra
