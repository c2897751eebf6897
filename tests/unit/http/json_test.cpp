/*
 * Pins the exact bytes of the two kinds of JSON the service sends. JsonWriter builds compact text
 * through chained calls and places the separators itself, and writeJson turns such text into a
 * complete response. writeErrorEnvelope has its own layout, with spaces after colons and commas,
 * and a laxer escaping, so the two tables of strings must not be merged.
 */
#include "http/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::http {
namespace {

struct EscapeCase {
  std::string name;
  std::string value;
  std::string json;  // as the JSON writer writes it
};

// GoogleTest prints parameters through this operator, so a failure shows the case name instead of
// raw bytes.
std::ostream& operator<<(std::ostream& out, const EscapeCase& c) { return out << c.name; }

class JsonStringTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonStringTable, EscapesLikeTheServiceEncoder) {
  JsonWriter writer;
  writer.string(GetParam().value);
  EXPECT_EQ(writer.text(), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, JsonStringTable,
    ::testing::Values(
        EscapeCase{"plain", "alice", R"("alice")"}, EscapeCase{"empty", "", R"("")"},
        EscapeCase{"quoteAndBackslash", "a\"b\\c", R"("a\"b\\c")"},
        EscapeCase{"html", "<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
        EscapeCase{"lineEnds", "a\nb\rc\td", R"("a\nb\rc\td")"},
        EscapeCase{"backspaceAndFormFeed", "\b\f", R"("\b\f")"},
        EscapeCase{"otherControls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
        EscapeCase{"deleteIsKept", "\x7f", "\"\x7f\""},
        EscapeCase{"slashIsKept", "a/b", R"("a/b")"},
        EscapeCase{"lineAndParagraphSeparators", "a\xE2\x80\xA8z\xE2\x80\xA9",
                   R"("a\u2028z\u2029")"},
        EscapeCase{"validUtf8IsKept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                   "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        EscapeCase{"invalidByte", "a\xFFz", R"("a\ufffdz")"},
        EscapeCase{"truncatedSequence", "a\xC3", R"("a\ufffd")"},
        EscapeCase{"overlongSlash", "\xC0\xAF", R"("\ufffd\ufffd")"},
        EscapeCase{"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        EscapeCase{"beyondUnicode", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        EscapeCase{"loneContinuation", "\x80x", R"("\ufffdx")"}));

TEST(JsonWriter, WritesCompactValuesInTheOrderGiven) {
  JsonWriter writer;
  // No call here mentions a comma or colon: the writer has to know whether a value is the first in
  // its object or array, also after a nested one has ended.
  writer.beginObject()
      .key("status")
      .string("ok")
      .key("count")
      .number(-42)
      .key("admin")
      .boolean(true)
      .key("off")
      .boolean(false)
      .key("none")
      .null()
      .key("groups")
      .beginArray()
      .string("a")
      .string("b")
      .endArray()
      .key("empty")
      .beginArray()
      .endArray()
      .key("users")
      .beginArray()
      .beginObject()
      .key("n")
      .number(1)
      .endObject()
      .beginObject()
      .endObject()
      .endArray()
      .endObject();
  EXPECT_EQ(writer.text(), R"({"status":"ok","count":-42,"admin":true,"off":false,"none":null,)"
                           R"("groups":["a","b"],"empty":[],"users":[{"n":1},{}]})");
}

TEST(JsonWriter, PutsInRawJsonAsItIs) {
  JsonWriter out;
  // Raw text skips escaping but still counts as a value, so the "1" and "[]" in the list below get
  // a comma between them and the escape in the inner object stays as it was.
  out.beginObject().key("a").number(1).key("inner").raw(R"({"x":"\u003c"})");
  out.key("list").beginArray().raw("1").raw("[]").endArray().endObject();
  EXPECT_EQ(out.text(), R"({"a":1,"inner":{"x":"\u003c"},"list":[1,[]]})");
}

TEST(JsonWriter, KeysAreEscapedToo) {
  JsonWriter writer;
  writer.beginObject().key("<k\">").number(0).endObject();
  EXPECT_EQ(writer.take(), R"({"\u003ck\"\u003e":0})");
}

TEST(WriteJson, AddsOneLineEndAndTheContentType) {
  Response response;
  // An unusual status is set first to show that writeJson overwrites it with 200.
  response.status = 418;
  writeJson(response, R"({"a":1})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"a\":1}\n");
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
}

struct EnvelopeCase {
  int status;
  std::string message;
  std::string body;
};

class ErrorEnvelopeTable : public ::testing::TestWithParam<EnvelopeCase> {};

// The code member is the status as a string, not a number, and the body has no line end, unlike
// that of writeJson.
TEST_P(ErrorEnvelopeTable, EscapesOnlyWhatJsonRequires) {
  Response response;
  writeErrorEnvelope(response, GetParam().status, GetParam().message);
  EXPECT_EQ(response.status, GetParam().status);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Envelopes, ErrorEnvelopeTable,
    ::testing::Values(
        EnvelopeCase{401, "Unauthorized",
                     R"({"error": {"code": "401", "message": "Unauthorized"}})"},
        EnvelopeCase{404, "user \"bob\" not found",
                     R"({"error": {"code": "404", "message": "user \"bob\" not found"}})"},
        EnvelopeCase{400, "a\\b\nc\td\x01",
                     R"({"error": {"code": "400", "message": "a\\b\nc\td\u0001"}})"},
        EnvelopeCase{400, "<x> & y", R"({"error": {"code": "400", "message": "<x> & y"}})"},
        EnvelopeCase{500, "line\xE2\x80\xA8sep caf\xC3\xA9",
                     "{\"error\": {\"code\": \"500\", \"message\": \"line\xE2\x80\xA8sep "
                     "caf\xC3\xA9\"}}"},
        EnvelopeCase{413, "", R"({"error": {"code": "413", "message": ""}})"}));

}  // namespace
}  // namespace quorvane::http
