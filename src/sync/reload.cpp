/*
 * Restarts Authelia through systemctl and, when that fails, falls back to a SIGHUP sent by name;
 * the first way that succeeds ends the attempt, and an error goes back to the caller only when
 * both failed.
 */
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "sync/engine.hpp"

namespace quorvane::sync {

platform::Status Engine::restartAuthelia() {
  const auto systemctl = platform::runProcess("systemctl", {"restart", "authelia"});
  if (systemctl.ok()) {
    platform::printLine("✓ Authelia service restarted via systemctl");
    return platform::success();
  }
  // systemctl's own output, as it wrote it: possibly several lines.
  platform::writeStdout(platform::concat("Systemctl restart failed: ", systemctl.error->message(),
                                         ", output: ", systemctl.output, "\n"));
  platform::printLine("⚠ Systemctl failed, trying fallback restart methods");

  // pkill exits with a failure when no process matches, so a host without a running authelia ends
  // in the error below.
  if (platform::runProcess("pkill", {"-HUP", "authelia"}).ok()) {
    platform::printLine("✓ Sent SIGHUP to authelia processes");
    return platform::success();
  }
  platform::printLine("⚠ Could not restart Authelia. Manual restart may be required.");
  platform::printLine("  Ensure Authelia is configured with watch: true for automatic reloads.");
  return platform::Error("failed to restart authelia via any method");
}

}  // namespace quorvane::sync
