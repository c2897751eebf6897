#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// Authelia's "template" file filter: with X_AUTHELIA_CONFIG_FILTERS naming
// it, Authelia runs its configuration file through Go's text/template before
// it parses the YAML, so that a value can come from a file:
//   session:
//     secret: '{{ secret "/run/secrets/session" }}'
// The service reads the same file and must see the same values.
namespace quorvane::config {

// Whether X_AUTHELIA_CONFIG_FILTERS (a comma-separated list, as Authelia
// reads it: names compared without regard to letter case) names "template".
bool templateFilterEnabled(std::string_view filters);

// What a template action the service does not evaluate leaves in the text,
// so that a value that held one is known not to be Authelia's.
inline constexpr std::string_view kUnevaluatedAction = "QUORVANE-UNEVALUATED-TEMPLATE-ACTION";

struct TemplateOutput {
  std::string text;
  // Why actions were left unevaluated, each reason once: "template: function
  // "uuidv4" is not evaluated here", "template: error calling secret: open
  // /run/secrets/session: permission denied".
  std::vector<std::string> unevaluated;
};

// Applies the filter the way text/template does for the actions Authelia's
// configurations use: text between actions as it is, "{{-" and "-}}" taking
// the white space beside them away, comments, and pipelines of the functions
// secret (the file's content without its trailing newlines), fileContent, env,
// and the text helpers squote, quote, msquote, mquote, indent, nindent,
// mindent, trim, lower and upper, with string and integer arguments. Any
// other action, and one whose function fails (a secret file this account may
// not read), is replaced by kUnevaluatedAction and its reason kept in the
// output: Authelia may read what the service cannot. An action that is not
// closed is an error, as it is Authelia's.
platform::Result<TemplateOutput> applyTemplateFilter(std::string_view text);

}  // namespace quorvane::config
