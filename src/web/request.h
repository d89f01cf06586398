// One HTTP request as the route handlers see it, free of any socket or HTTP
// library type, and the form-field lookups every route shares.
//
// A form field is looked up first in a URL-encoded body (POST, PUT and PATCH
// only), then in the query string, then in a multipart/form-data body; the
// first value found counts and an absent field reads as "". Pairs that cannot
// be decoded (a bad percent escape, a key holding ";", bytes that are not
// UTF-8) are skipped, and a multipart body that is cut short or malformed
// contributes nothing, so bad input only ever reads as empty fields.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vlm::web {

// Multipart bodies with more parts than this, or a part whose header block is
// larger, are rejected as a whole.
inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = 8 * 1024;

inline const Error ErrBadRequestTarget = Error::New("malformed request target");

using FieldList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;     // as sent, compared exactly ("POST")
  std::string target;     // the raw request target
  std::string path;       // percent-decoded path, what routes match on
  std::string raw_query;  // text after "?", still encoded
  std::string host;       // authority of an absolute target, else the Host header
  FieldList headers;      // in arrival order
  std::string body;
  bool remote = false;  // the client's address is not a loopback address

  // First value of a header (names compared without case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // Form lookup: URL-encoded body, then query, then multipart body.
  std::string FormValue(std::string_view key) const;
  // Query string only.
  std::string QueryValue(std::string_view key) const;

 private:
  struct BodyForm {
    FieldList urlencoded;
    FieldList multipart;
  };
  const FieldList& ParsedQuery() const;
  const BodyForm& ParsedBody() const;
  // Filled on first lookup; a request belongs to one task, so no lock.
  mutable std::optional<FieldList> query_;
  mutable std::optional<BodyForm> body_form_;
};

struct Target {
  std::string path;
  std::string raw_query;
  std::string authority;  // only for absolute-form targets
};

// Splits an origin-form ("/p?q") or absolute-form ("http://h/p?q") target.
// Fails with ErrBadRequestTarget on other forms or an invalid path escape.
Result<Target> ParseTarget(std::string_view target);

// "a=1&b=x+y" -> {{"a","1"},{"b","x y"}}; undecodable pairs are skipped.
FieldList ParseUrlEncoded(std::string_view text);

struct MediaType {
  std::string type;                           // lower case, "type/subtype"
  std::map<std::string, std::string> params;  // names in lower case
};
// A Content-Type or Content-Disposition value; nullopt when malformed.
std::optional<MediaType> ParseMediaType(std::string_view value);

// The non-file fields of a multipart/form-data body, or nullopt when the body
// is malformed (no opening or closing delimiter, a part without its header
// end, more than kMaxMultipartParts parts).
std::optional<FieldList> ParseMultipartForm(std::string_view body, std::string_view boundary);


}  // namespace vlm::web
