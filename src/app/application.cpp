#include "app/application.hpp"

namespace quorvane::app {

platform::Result<std::unique_ptr<Application>> NewApplication(config::Config cfg,
                                                              database::HandlePtr db) {
  // SEAM(sync, smtp): the sync engine and the mail client are built here.
  return std::make_unique<Application>(std::move(cfg), std::move(db));
}

void Application::Start() {
  // SEAM(http, sync): the engine's loop and the HTTP serving task start here.
}

platform::Status Application::Shutdown(Deadline /*deadline*/) {
  // SEAM(http, sync): the engine is stopped and the server shut down here.
  return platform::success();
}

}  // namespace quorvane::app
