/*
 * Checks that hasPreference finds a preference in any Prefer field. Names compare whole and
 * without case, parameters after a semicolon are ignored, and a comma inside a quoted string does
 * not start a new preference.
 */
#include "http/prefer.hpp"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

struct PreferCase {
  std::vector<std::pair<std::string, std::string>> fields;
  bool async;
};

TEST(HasPreference, FindsTheNameInEveryPreferField) {
  const std::vector<PreferCase> cases = {
      {{{"Prefer", "respond-async"}}, true},
      {{{"prefer", "RESPOND-ASYNC"}}, true},
      {{{"Prefer", " respond-async ; foo=bar"}}, true},
      {{{"Prefer", "wait=10, respond-async"}}, true},
      {{{"Prefer", "return=minimal"}, {"Prefer", "respond-async"}}, true},
      {{{"Prefer", "handling=lenient; note=\"a, respond-async\""}}, false},
      {{{"Prefer", "respond-asynchronously"}}, false},
      {{{"Prefer", "x-respond-async"}}, false},
      {{{"Prefer", ""}}, false},
      {{{"Preference", "respond-async"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Headers headers;
    // Collects the fields as text, since a failure would otherwise not tell which row it came
    // from.
    std::string shown;
    for (const auto& [name, value] : c.fields) {
      headers.add(name, value);
      shown += name + ": " + value + "; ";
    }
    EXPECT_EQ(hasPreference(headers, "respond-async"), c.async) << shown;
  }
}

}  // namespace
}  // namespace quorvane::http
