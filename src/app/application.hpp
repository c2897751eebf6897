#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "api/audit_handler.hpp"
#include "api/jobs_handler.hpp"
#include "api/metrics_handler.hpp"
#include "api/second_factors_handler.hpp"
#include "api/sync_handler.hpp"
#include "api/tokens_handler.hpp"
#include "api/users_handler.hpp"
#include "app/expiry_task.hpp"
#include "app/retention_task.hpp"
#include "authelia/program.hpp"
#include "config/config.hpp"
#include "config/users_file_settings.hpp"
#include "database/handle.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "metrics/registry.hpp"
#include "platform/result.hpp"
#include "provision/bulk_creation.hpp"
#include "provision/jobs.hpp"
#include "smtp/client.hpp"
#include "sync/engine.hpp"
#include "users/second_factors.hpp"
#include "users/users_service.hpp"

namespace quorvane::app {

using Deadline = std::chrono::steady_clock::time_point;

// The running service: configuration, the shared database handle, the sync
// engine, the optional mail client, and once started the routers and the
// HTTP server.
class Application {
 public:
  Application(config::Config cfg, database::HandlePtr db);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // Starts the engine's loop, the retention task and the HTTP serving task;
  // returns at once.
  void Start();

  // Stops the retention task; shuts the HTTP server down gracefully, waiting
  // for requests in progress until the deadline; bulk jobs start no further
  // user and are waited for within the same deadline (they end
  // "interrupted"); then lets the engine write the last change (within the
  // same deadline), stops it and joins its thread. An error when requests or
  // jobs still ran at the deadline ("context deadline exceeded") or the last
  // sync did not finish by then ("the last sync did not finish before the
  // deadline").
  platform::Status Shutdown(Deadline deadline);

  // Asks the sync engine for a sync (served once it runs).
  void requestSync() { syncEngine_->TriggerSync(); }
  // Hands the entries the start's import kept to the first sync; before Start.
  void takeStartEntries(std::unique_ptr<sync::StartEntries> entries) {
    syncEngine_->takeStartEntries(std::move(entries));
  }

  void handleHealth(http::Response& w, http::Request& r) const;
  // The health answer without waiting (http::QuickHandler): none when no
  // database connection is idle.
  bool answerHealthQuickly(http::Response& w, const http::Request& r) const;

 private:
  friend platform::Result<std::unique_ptr<Application>> NewApplication(config::Config cfg,
                                                                       database::HandlePtr db);

  config::Config config_;
  database::HandlePtr db_;
  // What the service counts (GET /metrics): the routers, the server, the sync
  // engine, Authelia's program and the mail client count into it.
  std::shared_ptr<metrics::Registry> metrics_;
  std::unique_ptr<http::Server> server_;
  // Authelia's search settings and extra attributes, re-read when its
  // configuration changes; the users API and the sync read them.
  std::shared_ptr<config::UsersFileSettingsSource> usersFileSettings_;
  std::shared_ptr<sync::Engine> syncEngine_;
  std::shared_ptr<const smtp::Client> smtpClient_;
  // Authelia's program: its hash runs bounded to QUORVANE_HASH_WORKERS.
  std::shared_ptr<const authelia::Program> autheliaProgram_;
  std::shared_ptr<const users::UsersService> users_;
  // Second factors and bans in Authelia's storage.
  std::shared_ptr<const users::SecondFactors> secondFactors_;
  std::shared_ptr<provision::JobRegistry> jobs_;
  std::shared_ptr<const provision::BulkCreation> bulkCreation_;
  std::shared_ptr<const provision::UserActions> userActions_;

  std::shared_ptr<http::Router> router_;
  std::shared_ptr<http::Router> protectedRouter_;
  std::shared_ptr<api::UsersHandler> usersHandler_;
  std::unique_ptr<api::JobsHandler> jobsHandler_;
  std::shared_ptr<api::AuditHandler> auditHandler_;
  std::shared_ptr<api::SyncHandler> syncHandler_;
  std::shared_ptr<api::TokensHandler> tokensHandler_;
  std::shared_ptr<api::SecondFactorsHandler> secondFactorsHandler_;
  std::shared_ptr<api::MetricsHandler> metricsHandler_;
  std::unique_ptr<RetentionTask> retention_;
  std::unique_ptr<ExpiryTask> expiry_;
  std::thread servingTask_;
};

platform::Result<std::unique_ptr<Application>> NewApplication(config::Config cfg,
                                                              database::HandlePtr db);

}  // namespace quorvane::app
