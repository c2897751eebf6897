#include "app/application.hpp"

#include <algorithm>

#include "app/build_info.hpp"
#include "auth/middleware.hpp"
#include "http/json.hpp"
#include "metrics/registry.hpp"
#include "platform/log.hpp"
#include "platform/process_limits.hpp"
#include "platform/text.hpp"
#include "platform/time_text.hpp"
#include "users/load_rules.hpp"
#include "web/asset.hpp"
#include "web/root_redirect.hpp"
#include "web/static_files.hpp"

namespace quorvane::app {

using platform::concat;

Application::Application(config::Config cfg, database::HandlePtr db)
    : config_(std::move(cfg)),
      db_(std::move(db)),
      metrics_(std::make_shared<metrics::Registry>()) {}

Application::~Application() {
  if (servingTask_.joinable()) servingTask_.join();
}

platform::Result<std::unique_ptr<Application>> NewApplication(config::Config cfg,
                                                              database::HandlePtr db) {
  auto application = std::make_unique<Application>(std::move(cfg), std::move(db));
  const config::Config& c = application->config_;
  application->usersFileSettings_ = std::make_shared<config::UsersFileSettingsSource>(
      c.AutheliaConfigPath, config::UsersFileSettings{c.Search, c.ExtraAttributes, c.Storage});
  application->syncEngine_ = sync::NewEngine(application->db_, c.UserDatabasePath, c.WatchEnabled);
  application->syncEngine_->setMetrics(application->metrics_);
  // Every sync says which users of the file Authelia would refuse.
  application->syncEngine_->setUsersFileAudit(
      [db = application->db_, settings = application->usersFileSettings_] {
        return users::findTableRefusals(*db, *settings->current());
      });
  application->autheliaProgram_ = std::make_shared<const authelia::Program>(
      c.AutheliaBinaryPath, c.HashWorkers, application->metrics_);
  application->secondFactors_ = std::make_shared<const users::SecondFactors>(
      application->db_, application->autheliaProgram_, application->usersFileSettings_,
      c.AutheliaConfigPath);
  // Once the users file no longer lists a deleted user, what Authelia keeps
  // about them goes; a failure is retried like a failed sync.
  application->syncEngine_->setAfterSync(
      [factors = application->secondFactors_](std::int64_t coveredLogId) {
        return factors->runCleanups(coveredLogId);
      });
  if (!c.SMTP.Enabled) return application;

  auto client = smtp::NewClient(
      {c.SMTP.Address, c.SMTP.Username, c.SMTP.Password, c.SMTP.Sender, c.PortalURL},
      application->metrics_);
  if (!client) return platform::wrap("failed to create SMTP client", client.error());
  application->smtpClient_ = std::make_shared<const smtp::Client>(std::move(*client));
  if (auto tested = application->smtpClient_->TestConnection(); !tested) {
    platform::log(concat("Warning: SMTP connection test failed: ", tested.error().message()));
  }
  return application;
}

namespace {

// The body a route takes when it declares no limit of its own (a bulk
// creation and an update do, with their routes): a body is refused (413)
// before it is read, so no request can make the service hold much more than
// its route needs.
constexpr std::size_t kMaxBodyBytes = 64 << 10;

// Connections may take all descriptors but an eighth (at least 64): those
// stay for the database's connections, child processes' pipes, mail and the
// users file, so that idle connections can never stall a request.
std::size_t connectionCap(std::size_t descriptors) {
  const std::size_t reserved = std::max<std::size_t>(64, descriptors / 8);
  return descriptors > 2 * reserved ? descriptors - reserved : descriptors / 2;
}

}  // namespace

void Application::Start() {
  syncEngine_->Start();
  // Clean-ups of deleted users left by the last run wait for a sync.
  if (auto waiting = syncEngine_->status(); waiting && !waiting->cleanupsWaiting.empty()) {
    syncEngine_->TriggerSync();
  }
  retention_ = std::make_unique<RetentionTask>(
      db_, RetentionSettings{config_.AuditRetentionDays, config_.SyncLogRetentionDays},
      [engine = syncEngine_] { return engine->coveredLogId(); });
  retention_->Start();

  router_ = std::make_shared<http::Router>(metrics_);
  router_->handle(
      "GET /api/health", [this](http::Response& w, http::Request& r) { handleHealth(w, r); }, {},
      {}, [this](http::Response& w, http::Request& r) { return answerHealthQuickly(w, r); });

  const auth::Middleware authMiddleware = auth::NewMiddleware(db_);
  users_ =
      std::make_shared<const users::UsersService>(db_, autheliaProgram_, syncEngine_, smtpClient_,
                                                  usersFileSettings_, config_.UsernameReuseDays);
  jobs_ = std::make_shared<provision::JobRegistry>();
  bulkCreation_ = std::make_shared<const provision::BulkCreation>(users_, jobs_);
  userActions_ = std::make_shared<const provision::UserActions>(users_, jobs_);
  usersHandler_ = api::NewUsersHandler(users_, bulkCreation_, userActions_);
  expiry_ = std::make_unique<ExpiryTask>(users_);
  expiry_->Start();
  jobsHandler_ = std::make_unique<api::JobsHandler>(jobs_, users_);
  protectedRouter_ = std::make_shared<http::Router>(metrics_);
  usersHandler_->RegisterRoutes(*protectedRouter_);
  jobsHandler_->RegisterRoutes(*protectedRouter_);
  secondFactorsHandler_ = std::make_shared<api::SecondFactorsHandler>(secondFactors_);
  secondFactorsHandler_->RegisterRoutes(*protectedRouter_);
  syncHandler_ = std::make_shared<api::SyncHandler>(users_);
  syncHandler_->RegisterRoutes(*protectedRouter_);
  auditHandler_ = api::NewAuditHandler(users_);
  auditHandler_->RegisterRoutes(*protectedRouter_);
  tokensHandler_ =
      std::make_shared<api::TokensHandler>(std::make_shared<const auth::TokenAdministration>(db_));
  tokensHandler_->RegisterRoutes(*protectedRouter_);
  // The token is checked once the headers are in, before a body is read: a
  // client without a valid token never makes the service read or hold one.
  // A token remembered from an earlier request is admitted on the I/O thread,
  // and the routes that can answer without waiting answer there too.
  router_->handle(
      "/api/",
      authMiddleware.RequireAuth([router = protectedRouter_](http::Response& w, http::Request& r) {
        router->serve(w, r);
      }),
      [authMiddleware](http::Request& r) { return authMiddleware.authenticate(r); },
      [router = protectedRouter_](std::string_view method, std::string_view path) {
        return router->bodyLimit(method, path);
      },
      authMiddleware.requireAuthQuickly(
          [router = protectedRouter_](http::Response& w, http::Request& r) {
            return router->serveQuickly(w, r);
          }));

  // The measurements for Prometheus, behind the same tokens as the API.
  metricsHandler_ = std::make_shared<api::MetricsHandler>(metrics_, users_, jobs_);
  router_->handle(
      "GET /metrics",
      authMiddleware.RequireAuth([handler = metricsHandler_](http::Response& w, http::Request& r) {
        handler->handleMetrics(w, r);
      }),
      [authMiddleware](http::Request& r) { return authMiddleware.authenticate(r); });

  // The administration web page, and "/" leading to it (otherwise 404).
  auto page = std::make_shared<const web::StaticFiles>(web::embeddedAssets(), "/admin/");
  // Its files are in memory: served on the I/O thread.
  router_->handle(
      "GET /admin/", [page](http::Response& w, http::Request& r) { page->serve(w, r); }, {}, {},
      [page](http::Response& w, http::Request& r) {
        page->serve(w, r);
        return true;
      });

  http::ServerSettings settings;
  settings.address = config_.ListenAddr;
  settings.bodyLimit = [router = router_](std::string_view method, std::string_view path) {
    return router->bodyLimit(method, path).value_or(kMaxBodyBytes);
  };
  settings.maxConnections = connectionCap(platform::descriptorLimit());
  settings.trustedProxies = config_.TrustedProxies;
  settings.metrics = metrics_;
  settings.handler = web::withRootRedirect(
      "/admin/", [router = router_](http::Response& w, http::Request& r) { router->serve(w, r); });
  // "/" belongs to the page's redirect in front of the router: the handler answers it.
  settings.quickHandler = [router = router_](http::Response& w, http::Request& r) {
    if ((r.rawPath.empty() ? r.path : r.rawPath) == "/") return false;
    return router->serveQuickly(w, r);
  };
  settings.headerCheck = [router = router_](http::Request& r) -> std::optional<http::Response> {
    // "/" belongs to the page's redirect in front of the router: the handler answers it.
    if ((r.rawPath.empty() ? r.path : r.rawPath) == "/") return std::nullopt;
    return router->answerBeforeBody(r);
  };
  server_ = std::make_unique<http::Server>(std::move(settings));

  servingTask_ = std::thread([this] {
    platform::log(concat("Starting API server on ", config_.ListenAddr));
    if (auto served = server_->ListenAndServe(); !served) {
      platform::fatal(concat("HTTP server error: ", served.error().message()));
    }
  });
}

platform::Status Application::Shutdown(Deadline deadline) {
  // A batch in progress finishes (a few milliseconds); no further one starts.
  if (retention_) retention_->Stop();
  if (expiry_) expiry_->Stop();
  // Jobs start no further user from here on; the users under way finish.
  if (jobs_) jobs_->requestStop();
  auto outcome = server_ ? server_->Shutdown(deadline) : platform::success();
  const bool jobsEnded = !jobs_ || jobs_->waitStopped(deadline);
  // The next start imports the users file, so it must hold the last change
  // first: a deletion not yet written would bring the user back. No request
  // or job runs any more, so the sync asked for last is the last one.
  const bool synced = !syncEngine_ || syncEngine_->stopWhenSynced(deadline);
  if (!outcome) return outcome;
  if (servingTask_.joinable()) servingTask_.join();
  if (!jobsEnded) return platform::Error("context deadline exceeded");
  // Past the deadline the sync thread may still write the users file: the
  // process must not report a clean stop.
  if (!synced) return platform::Error("the last sync did not finish before the deadline");
  return outcome;
}

namespace {

void writeHealth(http::Response& w, bool healthy) {
  http::JsonWriter out;
  out.beginObject();  // members in ascending order of their keys
  if (!healthy) out.key("error").string("database connection failed");
  out.key("status").string(healthy ? "ok" : "error");
  out.key("time").string(platform::rfc3339LocalNow());
  out.key("version").string(version());
  out.endObject();
  http::writeJson(w, out.take());
  if (!healthy) w.status = 503;
}

}  // namespace

void Application::handleHealth(http::Response& w, http::Request& /*r*/) const {
  writeHealth(w, static_cast<bool>(db_->ping()));
}

// Health checks are the most frequent request; with an idle database
// connection at hand they need no thread hand-over.
bool Application::answerHealthQuickly(http::Response& w, const http::Request& /*r*/) const {
  const auto pinged = db_->pingIfIdle();
  if (!pinged) return false;
  writeHealth(w, static_cast<bool>(*pinged));
  return true;
}

}  // namespace quorvane::app
