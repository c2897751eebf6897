/*
 * Checks, one table row at a time, that acceptsMediaType says yes to text/csv only when an Accept
 * field names that very type, in whatever letter case, and does not give it the weight zero.
 */
#include "http/accept.hpp"

#include <gtest/gtest.h>

namespace quorvane::http {
namespace {

TEST(Accept, NamesTheTypeItselfUnlessWeighedNothing) {
  struct Case {
    std::vector<std::string> fields;
    bool accepted;
  };
  const Case cases[] = {
      {{"text/csv"}, true},
      {{"Text/CSV"}, true},
      {{"application/json, text/csv;q=0.5"}, true},
      {{"application/json", " text/csv "}, true},
      {{"text/csv; charset=utf-8"}, true},
      {{"text/csv;q=0"}, false},
      {{"text/csv; q=0.000"}, false},
      {{"text/csv;q=0.001"}, true},
      {{"text/*"}, false},
      {{"*/*"}, false},
      {{"application/json"}, false},
      {{"text/csvx"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Headers headers;
    // Each entry is added as an Accept field of its own, so the case with two entries finds
    // text/csv in the second field.
    for (const auto& field : c.fields) headers.add("Accept", field);
    EXPECT_EQ(acceptsMediaType(headers, "text/csv"), c.accepted)
        << (c.fields.empty() ? "" : c.fields[0]);
  }
}

}  // namespace
}  // namespace quorvane::http
