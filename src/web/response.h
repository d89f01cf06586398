// Answers as the route handlers build them, and the answer forms every route
// shares: JSON (one value and a newline), plain-text errors, "200 empty" and
// pages. The server turns a Response into HTTP; handlers never see a socket.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.h"

namespace vlm::web {

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// Pages are inline documents: they may use their own inline style and script,
// and reach nothing but their own origin.
inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' data: blob:; "
    "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

inline constexpr std::string_view kMethodNotAllowedText = "Method not allowed";
inline constexpr std::string_view kNodeNotAvailableText = "Node not available";
inline constexpr std::string_view kNotFoundText = "404 page not found";

struct Response {
  unsigned status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  Response& SetHeader(std::string name, std::string value);
};

// `json_text` (one complete JSON value) followed by a newline.
Response JsonAnswer(std::string json_text);
// The same answer from text that already ends with its newline (answers kept
// and served again, so the body is copied once, not grown).
Response JsonLineAnswer(std::string json_line);

// A record, list or map written with the shared JSON writer. Records must
// declare their fields in ascending byte order of their keys.
template <class T>
Response JsonOf(const T& value, unsigned flags = json::kNoFlags) {
  return JsonAnswer(json::Marshal(value, flags));
}

// `status` with `text` and a newline as a plain-text body.
Response ErrorAnswer(unsigned status, std::string_view text);
// Status 200 with no body and no Content-Type.
Response EmptyAnswer();
// A page's bytes as they stand, with the page security policy.
Response PageAnswer(std::string_view html);

Response MethodNotAllowed();
Response NodeNotAvailable();
Response NotFound();

}  // namespace vlm::web
