/*
 * Unit tests for the request-parsing helpers ParseTarget, ParseUrlEncoded, ParseMediaType and
 * ParseMultipartForm, each driven by a table of inputs and expected results. It also has an
 * end-to-end test that starts a real server with an extra route. That route echoes FormValue and
 * QueryValue, which checks where a handler's field lookups come from. Part builds multipart bodies
 * with the fixed boundary "B".
 */
#include "web/request.h"

#include <gtest/gtest.h>

#include "web/server_fixture.h"

namespace vlm::web {
namespace {

// Accepted targets are the origin form and the absolute http form. The authority is split out, and
// an empty absolute path becomes "/". The path is percent-decoded while the query stays raw.
// Rejected targets are "*", the authority form, other schemes, the empty target, and bad or
// truncated path escapes.
TEST(ParseTargetTest, Forms) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query, authority;
  } cases[] = {
      {"/api/chat?room=general", true, "/api/chat", "room=general", ""},
      {"/", true, "/", "", ""},
      {"/a%2Fb%20c?x=%zz", true, "/a/b c", "x=%zz", ""},  // a bad query escape is the query's problem
      {"/a+b", true, "/a+b", "", ""},                     // "+" is a space only in queries
      {"http://chat.vlm:80/api/chat?room=x", true, "/api/chat", "room=x", "chat.vlm:80"},
      {"http://127.0.0.1:8080", true, "/", "", "127.0.0.1:8080"},
      {"/a%zzb", false, "", "", ""},
      {"/a%", false, "", "", ""},
      {"*", false, "", "", ""},
      {"example.com:443", false, "", "", ""},
      {"ftp://h/x", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseTarget(c.target);
    // Every rejection must carry ErrBadRequestTarget, not some other error.
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!c.ok) {
      EXPECT_TRUE(t.error().Is(ErrBadRequestTarget));
      continue;
    }
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_query, c.query) << c.target;
    EXPECT_EQ(t->authority, c.authority) << c.target;
  }
}

TEST(UrlEncodedTest, DecodesAndSkipsBadPairs) {
  // Trace of the input: "&&" is skipped, "c" gets an empty value, and "d=%zz" is dropped for its
  // bad escape. "e;f=2" is dropped whole, because ";" does not separate pairs. "%ff=3" and "g=%ff"
  // are dropped as non-UTF-8, while "h=%C3%A9" decodes to é. The duplicate "a" is kept in order,
  // and "=empty" yields an empty name.
  const FieldList got = ParseUrlEncoded("a=1&b=x+y%21&&c&d=%zz&e;f=2&%ff=3&g=%ff&h=%C3%A9&a=2&=empty");
  const FieldList want = {{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"h", "é"}, {"a", "2"}, {"", "empty"}};
  EXPECT_EQ(got, want);
}

TEST(MediaTypeTest, Parses) {
  // The type and the parameter names are lower-cased. Quoted values are unescaped, so \" becomes
  // ", and the spaces inside the quotes are kept.
  auto m = ParseMediaType(R"(Multipart/Form-Data; Boundary="a b\"c"; charset=utf-8)");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->params.at("boundary"), "a b\"c");
  EXPECT_EQ(m->params.at("charset"), "utf-8");

  auto d = ParseMediaType(R"(form-data; name="file"; filename="")");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, "form-data");
  EXPECT_EQ(d->params.at("filename"), "");

  // These are rejected: an empty string, a missing subtype, a missing type, a parameter without
  // "=", an unterminated quote, a repeated parameter, and a space in place of the slash.
  for (const char* bad :
       {"", "text/", "/plain", "text/plain; x", "text/plain; x=\"open", "a/b; x=1; x=2", "text plain"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

// The trailing CRLF belongs to the next delimiter, not the value. So Part(d, "x") yields the field
// value "x", not "x\r\n".
std::string Part(std::string_view disposition, std::string_view value) {
  return "--B\r\nContent-Disposition: " + std::string(disposition) + "\r\n\r\n" + std::string(value) + "\r\n";
}

// A want of nullopt means the whole body is rejected. A FieldList means only those fields survive,
// in order.
TEST(MultipartTest, FieldsAndMalformedBodies) {
  const std::string two =
      Part("form-data; name=\"a\"", "one\r\nline two") + Part("form-data; name=b", "") + "--B--\r\n";
  struct Case {
    std::string name, body;
    std::optional<FieldList> want;
  } cases[] = {
      {"two fields", two, FieldList{{"a", "one\r\nline two"}, {"b", ""}}},
      {"preamble and epilogue", "ignored\r\n" + two + "trailing", FieldList{{"a", "one\r\nline two"}, {"b", ""}}},
      {"bare LF line ends", "--B\nContent-Disposition: form-data; name=a\n\nx\n--B--\n", FieldList{{"a", "x"}}},
      {"boundary text inside a line is content", Part("form-data; name=a", "x--B y\r\n --B") + "--B--",
       FieldList{{"a", "x--B y\r\n --B"}}},
      {"files and nameless parts are not fields",
       Part("form-data; name=f; filename=\"a.png\"", "\x89PNG") + Part("form-data", "x") +
           Part("attachment; name=z", "x") + Part("form-data; name=a", "v") + "--B--",
       FieldList{{"a", "v"}}},
      {"non-UTF-8 value is skipped", Part("form-data; name=a", "\xff\xfe") + Part("form-data; name=b", "ok") + "--B--",
       FieldList{{"b", "ok"}}},
      {"empty body", "", std::nullopt},
      {"no closing delimiter", Part("form-data; name=a", "x"), std::nullopt},
      {"wrong boundary", "--C\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--C--", std::nullopt},
      {"headers never end", "--B\r\nContent-Disposition: form-data; name=a\r\nx--B--", std::nullopt},
      {"header line without colon", "--B\r\nbogus\r\n\r\nx\r\n--B--", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseMultipartForm(c.body, "B"), c.want) << c.name;
}

// One part over kMaxMultipartParts is rejected. A pad of kMaxPartHeaderBytes alone, plus the other
// header text, exceeds the header limit. An empty boundary is rejected too.
TEST(MultipartTest, LimitsPartsAndHeaderSize) {
  std::string many;
  for (size_t i = 0; i <= kMaxMultipartParts; ++i) many += Part("form-data; name=a", "x");
  EXPECT_FALSE(ParseMultipartForm(many + "--B--", "B"));
  const std::string big_header = "--B\r\nX-Pad: " + std::string(kMaxPartHeaderBytes, 'p') +
                                 "\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--";
  EXPECT_FALSE(ParseMultipartForm(big_header, "B"));
  EXPECT_FALSE(ParseMultipartForm("--\r\n\r\n--", ""));
}

// Form lookups through the real server: a test route echoes what a handler
// sees for the fields "a" and "b".
class FormLookupTest : public testing::ServerFixture {
 protected:
  // The route is registered through extra_routes before the server starts. Its reply is a JSON
  // array of [FormValue a, QueryValue a, FormValue b], built without escaping, so the test values
  // avoid quotes.
  void SetUp() override {
    ServerFixture::SetUp();
    HomepageOptions opts;
    opts.extra_routes = [](Router& router) {
      router.Add("/test/form", [](const Request& req) {
        return JsonAnswer("[\"" + req.FormValue("a") + "\",\"" + req.QueryValue("a") + "\",\"" + req.FormValue("b") +
                          "\"]");
      });
    };
    StartServer(opts);
  }
};

// Lookup order: first the url-encoded body of POST, PUT or PATCH (the method name is
// case-sensitive), then the query, then multipart fields. Undecodable values read as empty rather
// than falling through to the next source.
TEST_F(FormLookupTest, BodyThenQueryThenMultipart) {
  const std::string form = "application/x-www-form-urlencoded";
  const std::string multi = "multipart/form-data; boundary=XyZ";
  const std::string multi_body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nmulti\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nmb\r\n--XyZ--\r\n";
  struct Case {
    std::string name, method, target, content_type, body, want;  // want: [form a, query a, form b]
  } cases[] = {
      {"url-encoded body first", "POST", "/test/form?a=query", form, "a=body&b=2", R"(["body","query","2"])"},
      {"PUT and PATCH bodies count", "PUT", "/test/form?a=query", form, "a=put", R"(["put","query",""])"},
      {"PATCH", "PATCH", "/test/form", form, "a=patch", R"(["patch","",""])"},
      {"GET body is not a form", "GET", "/test/form?a=query", form, "a=body", R"(["query","query",""])"},
      {"lower-case post is not POST", "post", "/test/form?a=query", form, "a=body", R"(["query","query",""])"},
      {"charset parameter allowed", "POST", "/test/form", form + "; charset=UTF-8", "a=x+y%2B", R"(["x y+","",""])"},
      {"query before multipart", "POST", "/test/form?a=query", multi, multi_body, R"(["query","query","mb"])"},
      {"multipart alone", "POST", "/test/form", multi, multi_body, R"(["multi","","mb"])"},
      {"body field missing falls to query", "POST", "/test/form?a=q&b=qb", form, "c=1", R"(["q","q","qb"])"},
      {"no content type: body ignored", "POST", "/test/form", "", "a=body", R"(["","",""])"},
      {"bad escape reads empty", "POST", "/test/form?a=%zz", form, "a=%g1&b=ok", R"(["","","ok"])"},
      {"non-UTF-8 reads empty", "POST", "/test/form?a=%ff", form, "a=%C3", R"(["","",""])"},
      {"broken multipart reads empty", "POST", "/test/form", multi, "--XyZ\r\nContent-Disposition: form-data; name=a",
       R"(["","",""])"},
      {"multipart without boundary", "POST", "/test/form", "multipart/form-data", multi_body, R"(["","",""])"},
  };
  for (const auto& c : cases) {
    testing::Headers headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    auto reply = testing::Fetch(port(), c.method, c.target, headers, c.body);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, 200) << c.name;
    // The echoed array arrives followed by a newline.
    EXPECT_EQ(reply->body, c.want + "\n") << c.name;
  }
}

}  // namespace
}  // namespace vlm::web
