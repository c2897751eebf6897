/*
 * Renders one scrape answer by appending to a single string. The entry function at the end passes
 * one TextFormat through the write functions and then moves the finished text out. Nothing is
 * inserted later, so family() must be called directly before the samples of that name. Counters
 * and histograms are read live from atomics while the text is built, whereas the readings were
 * gathered by the caller beforehand, so the two may lie slightly apart.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <initializer_list>

namespace quorvane::metrics {
namespace {

using Label = std::pair<std::string_view, std::string_view>;

// Writes the text format: a family's HELP and TYPE lines, then its samples.
class TextFormat {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ");
    escape(help, false);
    out_.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // Without labels the braces are left out: the name, a space and the value. With one label the
  // line reads like quorvane_users{state="enabled"} 3.
  void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value) {
    out_.append(name);
    if (labels.size() > 0) {
      out_.push_back('{');
      bool first = true;
      for (const auto& [label, text] : labels) {
        if (!first) out_.push_back(',');
        first = false;
        out_.append(label).append("=\"");
        escape(text, true);
        out_.push_back('"');
      }
      out_.push_back('}');
    }
    out_.append(" ").append(value).append("\n");
  }

  // The two integer overloads match the unsigned counters and the signed gauges exactly; a plain
  // int argument would be ambiguous between them.
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
    sample(name, labels, std::to_string(value));
  }
  void sample(std::string_view name, std::initializer_list<Label> labels, std::int64_t value) {
    sample(name, labels, std::to_string(value));
  }

  // A histogram's buckets, sum and count, with one label or none.
  void histogram(std::string_view name, const Histogram& histogram,
                 std::optional<Label> label = std::nullopt) {
    // One snapshot serves every line below, so the "+Inf" bucket and the _count sample agree even
    // while other threads keep observing.
    const auto snapshot = histogram.snapshot();
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i <= histogram.bounds().size(); ++i) {
      const bool last = i == histogram.bounds().size();
      const std::string bound = last ? "+Inf" : number(histogram.bounds()[i]);
      // The cumulative list has no entry past the last bound, so the final round takes the total
      // instead. With two bounds and 2, 1 and 1 observations in the three ranges, the lines show
      // 2, 3 and 4.
      const std::uint64_t count = last ? snapshot.count : snapshot.cumulative[i];
      if (label) {
        sample(bucket, {*label, {"le", bound}}, count);
      } else {
        sample(bucket, {{"le", bound}}, count);
      }
    }
    const std::string sum = std::string(name) + "_sum";
    const std::string count = std::string(name) + "_count";
    if (label) {
      sample(sum, {*label}, number(snapshot.sumSeconds));
      sample(count, {*label}, snapshot.count);
    } else {
      sample(sum, {}, number(snapshot.sumSeconds));
      sample(count, {}, snapshot.count);
    }
  }

  // Leaves the text moved from, so call it once, after the last sample.
  std::string take() { return std::move(out_); }

 private:
  // The shortest text that reads back as the same double.
  static std::string number(double value) {
    // The shortest form of a double needs at most 24 characters, so 32 always suffice and the
    // error code is not checked. No terminating null is written, hence the pointer pair below. The
    // form may be scientific: 0.0005 becomes 5e-04.
    char text[32];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
  }

  // A label value escapes backslash, double quote and line feed; HELP text
  // only backslash and line feed.
  void escape(std::string_view text, bool quote) {
    // Working byte by byte is sound for UTF-8, because the bytes of a multi-byte character never
    // equal one of these ASCII characters.
    for (const char c : text) {
      if (c == '\\') {
        out_.append("\\\\");
      } else if (c == '\n') {
        out_.append("\\n");
      } else if (c == '"' && quote) {
        out_.append("\\\"");
      } else {
        out_.push_back(c);
      }
    }
  }

  std::string out_;
};

void writeRequests(TextFormat& out, const std::vector<const RouteMetrics*>& routes) {
  out.family("quorvane_http_requests_total", "counter",
             "HTTP requests answered, by route pattern (\"none\": answered before any route, "
             "such as a 404) and status.");
  // Summed over the routes while their samples are written, and kept until the two authentication
  // families further down. Two routes with 3 and 4 answers of status 401 give 7.
  std::uint64_t refused = 0;
  std::uint64_t limited = 0;
  for (const RouteMetrics* route : routes) {
    for (const auto& [status, count] : route->answered()) {
      // The label holds only a view of the status text; the temporary string lives until this call
      // ends, which is long enough.
      out.sample("quorvane_http_requests_total",
                 {{"route", route->route()}, {"status", std::to_string(status)}}, count);
      if (status == 401) refused += count;
      if (status == 429) limited += count;
    }
  }
  out.family("quorvane_http_request_duration_seconds", "histogram",
             "Time from a request's headers to its answer, by route pattern.");
  // A second pass over the routes, because the samples of one family must stay together under its
  // header.
  for (const RouteMetrics* route : routes) {
    out.histogram("quorvane_http_request_duration_seconds", route->durations(),
                  Label{"route", route->route()});
  }
  out.family("quorvane_authentication_failures_total", "counter",
             "Requests refused for a missing, malformed, unknown or expired token (401).");
  out.sample("quorvane_authentication_failures_total", {}, refused);
  out.family("quorvane_authentication_rate_limited_total", "counter",
             "Requests refused because their client address had too many failed "
             "authentication attempts (429).");
  out.sample("quorvane_authentication_rate_limited_total", {}, limited);
}

// Both outcomes are written even at zero, so each series exists from the first scrape. The
// counters and the histogram are read one after the other, so a try recorded in between may show
// in the histogram but not yet in the counters.
void writeOutcomes(TextFormat& out, std::string_view total, std::string_view totalHelp,
                   std::string_view duration, std::string_view durationHelp,
                   const Outcomes& outcomes) {
  out.family(total, "counter", totalHelp);
  out.sample(total, {{"outcome", "success"}}, outcomes.succeeded());
  out.sample(total, {{"outcome", "failure"}}, outcomes.failed());
  out.family(duration, "histogram", durationHelp);
  out.histogram(duration, outcomes.durations());
}

void writeSyncs(TextFormat& out, const ServiceMetrics& service, const Readings& readings) {
  writeOutcomes(out, "quorvane_syncs_total",
                "Syncs of Authelia's users file (writing it, and reloading Authelia unless it "
                "watches the file), by outcome.",
                "quorvane_sync_duration_seconds", "Time each sync took.", service.syncs);
  out.family("quorvane_sync_last_success_timestamp_seconds", "gauge",
             "When the users file was last written successfully, in Unix time.");
  // Without a known sync the family has a header and no sample; a 0 would read as a sync in 1970.
  if (readings.lastSuccessfulSync) {
    out.sample("quorvane_sync_last_success_timestamp_seconds", {}, *readings.lastSuccessfulSync);
  }
  out.family("quorvane_sync_changes_waiting", "gauge",
             "Changes of the users table that the users file does not hold yet.");
  out.sample("quorvane_sync_changes_waiting", {}, readings.changesWaiting);
}

}  // namespace

// The registry is not const because listing its routes locks its mutex. That lock is released
// before any text is built, so a slow rendering does not hold up the making of a route's entry.
std::string exposition(Registry& registry, const Readings& readings) {
  TextFormat out;
  const ServiceMetrics& service = registry.service();
  writeRequests(out, registry.routes());
  writeSyncs(out, service, readings);
  out.family("quorvane_users", "gauge", "Users in the database, by state.");
  out.sample("quorvane_users", {{"state", "enabled"}}, readings.usersEnabled);
  out.sample("quorvane_users", {{"state", "disabled"}}, readings.usersDisabled);
  writeOutcomes(out, "quorvane_hash_runs_total",
                "Placeholder passwords hashed by Authelia's program, by outcome.",
                "quorvane_hash_run_duration_seconds",
                "Time each placeholder took Authelia's program to make and hash.",
                service.hashRuns);
  out.family("quorvane_jobs", "gauge",
             "Jobs this process knows (bulk creations, actions on many users), by state.");
  // Each state must occur once in the readings: a repeated one would write two samples with the
  // same name and label.
  for (const auto& [state, count] : readings.jobsByState) {
    out.sample("quorvane_jobs", {{"state", state}}, count);
  }
  out.family("quorvane_mails_total", "counter",
             "Mails to users (welcome, password reset), by outcome.");
  out.sample("quorvane_mails_total", {{"outcome", "sent"}}, service.mailsSent.value());
  out.sample("quorvane_mails_total", {{"outcome", "failed"}}, service.mailsFailed.value());
  return out.take();
}

}  // namespace quorvane::metrics
