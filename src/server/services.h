// The per-request services of the resources: one interface per service, listing the operations its
// handlers call, and one factory variable per service that builds a fresh object from the server's
// current clients. Handlers call the factory once per request and drop the object afterwards; tests
// put another function in a factory's place.
//
// A resource whose package has not landed yet has an interface without operations, and its factory
// gives a placeholder; its routes answer "Development" (501) until the package brings the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "auth/authentication.h"
#include "check/check.h"
#include "errors/errors.h"
#include "request/context.h"
#include "tag/tag.h"
#include "user/user.h"

namespace dravik::account {
struct DF4Result;
}

namespace dravik::server {

class Server;
struct FreshdeskUser;

// The account service.
class AccountService {
 public:
  virtual ~AccountService() = default;
  virtual errors::Result<account::Account> CreateAccount(const request::Context& ctx, const account::Account& v) = 0;
  virtual errors::Status DeleteAccount(const request::Context& ctx, std::int32_t accountID) = 0;
  virtual errors::Result<account::Account> GetAccountByID(const request::Context& ctx, std::int32_t accountID) = 0;
  virtual errors::Result<std::optional<account::DF4Result>> GetSampleRate(const request::Context& ctx,
                                                                          std::string_view rawQuery) = 0;
  virtual errors::Result<bool> IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                             std::string_view host) = 0;
  virtual errors::Result<account::Account> SaveAccount(const request::Context& ctx, const account::Account& v) = 0;
};
using AccountServiceFactory = std::function<std::shared_ptr<AccountService>(Server&)>;
extern AccountServiceFactory getAccountService;

// The acknowledgement service.
class AcknowledgementService {
 public:
  virtual ~AcknowledgementService() = default;
};
using AcknowledgementServiceFactory = std::function<std::shared_ptr<AcknowledgementService>(Server&)>;
extern AcknowledgementServiceFactory getAcknowledgementService;

// The alert service.
class AlertService {
 public:
  virtual ~AlertService() = default;
};
using AlertServiceFactory = std::function<std::shared_ptr<AlertService>(Server&)>;
extern AlertServiceFactory getAlertService;

// The annotation service.
class AnnotationService {
 public:
  virtual ~AnnotationService() = default;
};
using AnnotationServiceFactory = std::function<std::shared_ptr<AnnotationService>(Server&)>;
extern AnnotationServiceFactory getAnnotationService;

// The authentication service, built for every authenticated request.
class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual errors::Result<auth::Authentication> AuthCookie(const request::Context& ctx, std::string_view cookie,
                                                          std::int32_t accountID) = 0;
  virtual errors::Result<auth::Authentication> AuthPassword(const request::Context& ctx, std::string_view user,
                                                            std::string_view password) = 0;
  virtual errors::Result<auth::Authentication> AuthToken(const request::Context& ctx, std::string_view appName,
                                                         std::string_view token) = 0;
  virtual errors::Result<auth::Authentication> CheckShareID(const request::Context& ctx, std::string_view shareID) = 0;
  virtual errors::Status SyncAuthTokens(const request::Context& ctx) = 0;
};
using AuthServiceFactory = std::function<std::shared_ptr<AuthService>(Server&)>;
extern AuthServiceFactory getAuthService;

// The broker service.
class BrokerService {
 public:
  virtual ~BrokerService() = default;
};
using BrokerServiceFactory = std::function<std::shared_ptr<BrokerService>(Server&)>;
extern BrokerServiceFactory getBrokerService;

// The check service. Its factory gives none without an SQL handle or a time-series gateway.
class CheckService {
 public:
  virtual ~CheckService() = default;
  virtual errors::Result<check::Check> GetCheckByID(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<check::Check> GetCheckByUUID(const request::Context& ctx, std::string_view uuid) = 0;
  virtual errors::Result<std::vector<check::CheckCount>> GetCheckCounts(const request::Context& ctx, bool bundles) = 0;
  virtual errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, std::string_view uuid) = 0;
  virtual errors::Result<check::Checks> GetChecks(const request::Context& ctx, std::string_view rawQuery) = 0;
};
using CheckServiceFactory = std::function<std::shared_ptr<CheckService>(Server&)>;
extern CheckServiceFactory getCheckService;

// The contact_group service.
class ContactGroupService {
 public:
  virtual ~ContactGroupService() = default;
};
using ContactGroupServiceFactory = std::function<std::shared_ptr<ContactGroupService>(Server&)>;
extern ContactGroupServiceFactory getContactGroupService;

// The custom_dashboard service.
class CustomDashboardService {
 public:
  virtual ~CustomDashboardService() = default;
};
using CustomDashboardServiceFactory = std::function<std::shared_ptr<CustomDashboardService>(Server&)>;
extern CustomDashboardServiceFactory getCustomDashboardService;

// The data service.
class DataService {
 public:
  virtual ~DataService() = default;
};
using DataServiceFactory = std::function<std::shared_ptr<DataService>(Server&)>;
extern DataServiceFactory getDataService;

// The email service.
class EmailService {
 public:
  virtual ~EmailService() = default;
};
using EmailServiceFactory = std::function<std::shared_ptr<EmailService>(Server&)>;
extern EmailServiceFactory getEmailService;

// The graph service.
class GraphService {
 public:
  virtual ~GraphService() = default;
};
using GraphServiceFactory = std::function<std::shared_ptr<GraphService>(Server&)>;
extern GraphServiceFactory getGraphService;

// The lumbra_cluster service.
class LumbraClusterService {
 public:
  virtual ~LumbraClusterService() = default;
};
using LumbraClusterServiceFactory = std::function<std::shared_ptr<LumbraClusterService>(Server&)>;
extern LumbraClusterServiceFactory getLumbraClusterService;

// The help-desk sign-on service, one per process.
class JWTFreshdeskService {
 public:
  virtual ~JWTFreshdeskService() = default;
  virtual std::string JWTAuthURL() = 0;
  virtual std::string JWTLoginURL() = 0;
  virtual errors::Result<std::string> JWTRedirectURL(const request::Context& ctx, std::string_view state,
                                                     std::string_view nonce, const FreshdeskUser& user) = 0;
  virtual bool Ready() = 0;
};
using JWTFreshdeskServiceFactory = std::function<std::shared_ptr<JWTFreshdeskService>(Server&)>;
extern JWTFreshdeskServiceFactory getJWTFreshdeskService;

// The maintenance service.
class MaintenanceService {
 public:
  virtual ~MaintenanceService() = default;
};
using MaintenanceServiceFactory = std::function<std::shared_ptr<MaintenanceService>(Server&)>;
extern MaintenanceServiceFactory getMaintenanceService;

// The metric service.
class MetricService {
 public:
  virtual ~MetricService() = default;
};
using MetricServiceFactory = std::function<std::shared_ptr<MetricService>(Server&)>;
extern MetricServiceFactory getMetricService;

// The metric service.
class MetricClusterService {
 public:
  virtual ~MetricClusterService() = default;
};
using MetricClusterServiceFactory = std::function<std::shared_ptr<MetricClusterService>(Server&)>;
extern MetricClusterServiceFactory getMetricClusterService;

// The snapshot service.
class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
};
using SnapshotServiceFactory = std::function<std::shared_ptr<SnapshotService>(Server&)>;
extern SnapshotServiceFactory getSnapshotService;

// The tag service.
class TagService {
 public:
  virtual ~TagService() = default;
  virtual errors::Result<std::int64_t> DeleteTag(const request::Context& ctx, std::string_view tag) = 0;
  virtual errors::Result<tag::Tags> GetTags(const request::Context& ctx, std::string_view rawQuery) = 0;
};
using TagServiceFactory = std::function<std::shared_ptr<TagService>(Server&)>;
extern TagServiceFactory getTagService;

// The user service.
class UserService {
 public:
  virtual ~UserService() = default;
  virtual errors::Result<user::User> GetUserByID(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<user::Users> GetUsers(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<user::User> SaveUser(const request::Context& ctx, const user::User& u) = 0;
};
using UserServiceFactory = std::function<std::shared_ptr<UserService>(Server&)>;
extern UserServiceFactory getUserService;

// The worksheet service.
class WorksheetService {
 public:
  virtual ~WorksheetService() = default;
};
using WorksheetServiceFactory = std::function<std::shared_ptr<WorksheetService>(Server&)>;
extern WorksheetServiceFactory getWorksheetService;

}  // namespace dravik::server
