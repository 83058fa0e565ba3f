// The service suites: the database fixture with a service over it and a logger that keeps its
// lines.
#pragma once

#include <algorithm>
#include <functional>
#include <set>
#include <mutex>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "custom_dashboard/service.h"
#include "fixture.h"
#include "logger/logger.h"

namespace dravik::custom_dashboard::testing_cd {

// Keeps "<level> <message>" of every entry.
class Lines final : public logger::Logger {
 public:
  bool Enabled(unsigned) const override { return true; }
  void Emit(const request::Context&, unsigned level, logger::ErrorArg, const logger::Data*, std::string message,
            bool) override {
    std::lock_guard lock(mu);
    lines.push_back(fmt::format("{} {}", level, message));
  }
  bool Has(const std::string& line) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class ServiceTest : public CustomDashboardTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CustomDashboardTest::SetUp());
    service_ = NewService(log_, conn_);
    ASSERT_NE(service_, nullptr);
  }

  // A widget read from its configuration text, as a create reads its body.
  Widget ReadWidget(const std::string& config, const std::string& cid = "") {
    auto doc = json::ReadAll(config);
    EXPECT_TRUE(doc.has_value()) << config;
    Widget w;
    w.CID = cid;
    auto st = w.UnmarshalJSON(doc.value_or(json::Value()));
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return w;
  }
  // A widget configuration of the dashboard drawing the metric queries.
  static std::string Config(const std::string& widget, const std::string& dashboard,
                            const std::vector<std::string>& queries) {
    std::string metrics;
    for (const auto& q : queries) metrics += (metrics.empty() ? "" : ",") + fmt::format(R"({{"metric_key":"{}"}})", q);
    return fmt::format(R"({{"widget_uuid":"{}","widget_type":"chart","custom_dashboard_uuid":"{}","metrics":[{}]}})",
                       widget, dashboard, metrics);
  }

  std::shared_ptr<Lines> log_ = std::make_shared<Lines>();
  std::shared_ptr<Service> service_;
};

}  // namespace dravik::custom_dashboard::testing_cd
