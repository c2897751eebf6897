/*
 * Checks the parsing and formatting of HTTP message parts: percent-decoding, query strings, header
 * fields, the Link header, request targets and status texts. Malformed input is the recurring
 * theme, and each function has its own policy for it. percentDecode yields nothing, queryValue
 * skips the bad pair, queryParams keeps a pair whose value alone is bad, and parseRequestTarget
 * refuses a bad path but leaves a bad query alone.
 */
#include "http/message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/request_target.hpp"

namespace quorvane::http {
namespace {

struct DecodeCase {
  std::string text;
  bool plusIsSpace;
  // Empty optional when the text is malformed, which differs from an empty string: "" decodes to
  // "".
  std::optional<std::string> decoded;
};

class PercentDecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PercentDecodeTable, Decodes) {
  const auto& c = GetParam();
  EXPECT_EQ(percentDecode(c.text, c.plusIsSpace), c.decoded) << c.text;
}

// An escape needs exactly two hex digits of either case, so "%%41" fails at its first percent sign
// instead of yielding "%A". A plus sign becomes a space only on request and only when written
// literally: "%2B" still decodes to "+". The zero byte is built with a count, since a literal
// would end before it.
INSTANTIATE_TEST_SUITE_P(
    Texts, PercentDecodeTable,
    ::testing::Values(DecodeCase{"", false, ""}, DecodeCase{"plain", false, "plain"},
                      DecodeCase{"a%20b", false, "a b"}, DecodeCase{"%41%62", false, "Ab"},
                      DecodeCase{"%e2%82%AC", false, "\xE2\x82\xAC"},
                      DecodeCase{"%00", false, std::string(1, '\0')},
                      DecodeCase{"a+b", false, "a+b"}, DecodeCase{"a+b", true, "a b"},
                      DecodeCase{"%2B", true, "+"}, DecodeCase{"%", false, std::nullopt},
                      DecodeCase{"a%", false, std::nullopt}, DecodeCase{"%4", false, std::nullopt},
                      DecodeCase{"a%4", false, std::nullopt},
                      DecodeCase{"%zz", false, std::nullopt},
                      DecodeCase{"%4g", false, std::nullopt},
                      DecodeCase{"%%41", false, std::nullopt}));

struct QueryCase {
  std::string rawQuery;
  std::string name;
  // Empty optional when no readable pair has the name; "a" and "a=" both give an empty string.
  std::optional<std::string> value;
};

class QueryValueTable : public ::testing::TestWithParam<QueryCase> {};

TEST_P(QueryValueTable, FirstValueLikeUrlQueryParsing) {
  Request request;
  request.rawQuery = GetParam().rawQuery;
  EXPECT_EQ(request.queryValue(GetParam().name), GetParam().value)
      << GetParam().rawQuery << " / " << GetParam().name;
}

// A pair holding a semicolon is dropped whole, so "a=1;b=2&a=3" gives "3". A pair that fails to
// decode is passed over in favour of a later one, as in "a=%zz&a=ok". Only the first equals sign
// splits, so "a=b=c" gives "b=c".
INSTANTIATE_TEST_SUITE_P(
    Queries, QueryValueTable,
    ::testing::Values(QueryCase{"", "a", std::nullopt}, QueryCase{"a=1", "a", "1"},
                      QueryCase{"a=1&a=2", "a", "1"}, QueryCase{"b=1&a=2", "a", "2"},
                      QueryCase{"a", "a", ""}, QueryCase{"a=", "a", ""},
                      QueryCase{"a=x+y%2Bz", "a", "x y+z"}, QueryCase{"a+b=1", "a b", "1"},
                      QueryCase{"%61=1", "a", "1"}, QueryCase{"a=1", "b", std::nullopt},
                      QueryCase{"a=1;b=2&a=3", "a", "3"}, QueryCase{"a;=1", "a;", std::nullopt},
                      QueryCase{"a=%zz&a=ok", "a", "ok"}, QueryCase{"%zz=1&a=2", "a", "2"},
                      QueryCase{"a=1&&a=2", "a", "1"}, QueryCase{"&&a=5&", "a", "5"},
                      QueryCase{"a=b=c", "a", "b=c"}, QueryCase{"=x", "", "x"}));

TEST(QueryParams, KeepsEveryPairAndMarksTheUnreadableValues) {
  Request request;
  // Seven pieces lie between the ampersands, and five survive: the empty one and the one whose
  // name is "%zz" are dropped. The bad escape in x and the semicolon in y keep their names but
  // lose their values.
  request.rawQuery = "q=a+b&x=%zz&&y=1;2&%zz=3&q=second&flag";
  const auto params = request.queryParams();
  // Has to stop the test on a mismatch, as the loop below indexes params by the expected count.
  ASSERT_EQ(params.size(), 5U);
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"q", "a b"}, {"x", std::nullopt}, {"y", std::nullopt}, {"q", "second"}, {"flag", ""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(params[i].name, expected[i].first) << i;
    EXPECT_EQ(params[i].value, expected[i].second) << i;
  }
}

TEST(Headers, NamesCompareWithoutCaseAndOrderIsKept) {
  Headers headers;
  headers.add("X-One", "1");
  headers.add("x-two", "2");
  headers.add("X-ONE", "3");
  EXPECT_EQ(headers.get("x-one"), "1");
  EXPECT_EQ(headers.getAll("X-one"), (std::vector<std::string_view>{"1", "3"}));
  EXPECT_TRUE(headers.getAll("X-Three").empty());
  ASSERT_EQ(headers.all().size(), 3U);
  // Setting a name removes both earlier fields that match it without regard to case and puts the
  // new one last, so x-two moves to index 0.
  headers.set("x-One", "4");
  ASSERT_EQ(headers.all().size(), 2U);
  EXPECT_EQ(headers.all()[0].name, "x-two");
  EXPECT_EQ(headers.all()[1].value, "4");
  headers.remove("X-TWO");
  EXPECT_FALSE(headers.get("x-two").has_value());
}

TEST(FieldValues, OptionalWhitespaceIsTrimmedAtBothEnds) {
  // Only spaces and tabs count as optional whitespace; line feeds and carriage returns stay even
  // at the ends.
  for (const auto& [text, trimmed] :
       std::vector<std::pair<std::string, std::string>>{{" \tvalue \t", "value"},
                                                        {"in side", "in side"},
                                                        {" \t ", ""},
                                                        {"", ""},
                                                        {"\nkept\r", "\nkept\r"}}) {
    EXPECT_EQ(trimOptionalWhitespace(text), trimmed) << text;
  }
}

TEST(QueryValues, EncodeAllButTheUnreservedAndLinkToTheNextPage) {
  EXPECT_EQ(encodeQueryValue("a-b_c.d~e"), "a-b_c.d~e");
  // A space becomes %20, not a plus sign, and é is encoded byte by byte from its UTF-8 form.
  EXPECT_EQ(encodeQueryValue("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  Response response;
  setNextPageLink(response, "/api/audit?limit=2&offset=4");
  EXPECT_EQ(response.headers.get("Link"), "</api/audit?limit=2&offset=4>; rel=\"next\"");
}

struct TargetCase {
  std::string target;
  bool ok;
  std::string rawPath = {};
  std::string path = {};
  std::string rawQuery = {};
};

class RequestTargetTable : public ::testing::TestWithParam<TargetCase> {};

// A refused target has no parts to read, so the test returns before it dereferences the result.
TEST_P(RequestTargetTable, Splits) {
  const auto& c = GetParam();
  const auto parsed = parseRequestTarget(c.target);
  ASSERT_EQ(parsed.ok(), c.ok) << c.target;
  if (!c.ok) return;
  EXPECT_EQ(parsed->rawPath, c.rawPath);
  EXPECT_EQ(parsed->path, c.path);
  EXPECT_EQ(parsed->rawQuery, c.rawQuery);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RequestTargetTable,
    ::testing::Values(
        TargetCase{"/", true, "/", "/", ""},
        TargetCase{"/api/users?x=1&y=%20", true, "/api/users", "/api/users", "x=1&y=%20"},
        TargetCase{"/a%20b/c+d", true, "/a%20b/c+d", "/a b/c+d", ""},
        TargetCase{"/a%2Fb", true, "/a%2Fb", "/a/b", ""}, TargetCase{"/p?", true, "/p", "/p", ""},
        TargetCase{"/p??x", true, "/p", "/p", "?x"},
        TargetCase{"/caf\xC3\xA9", true, "/caf\xC3\xA9", "/caf\xC3\xA9", ""},
        TargetCase{"/q?bad=%zz", true, "/q", "/q", "bad=%zz"},
        TargetCase{"http://example.com/a%20b?q=1", true, "/a%20b", "/a b", "q=1"},
        TargetCase{"http://example.com:8080", true, "/", "/", ""},
        TargetCase{"HTTP://example.com/x", true, "/x", "/x", ""}, TargetCase{"/a%zz", false},
        TargetCase{"/a%2", false}, TargetCase{"", false}, TargetCase{"api/users", false},
        TargetCase{"example.com:443", false}, TargetCase{"/a\x01", false},
        TargetCase{"/a\x7f", false}, TargetCase{"http://example.com/a%zz", false}));

TEST(StatusText, KnownCodes) {
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  // A code without a known text gives an empty string rather than an error.
  EXPECT_EQ(statusText(299), "");
}

}  // namespace
}  // namespace quorvane::http
