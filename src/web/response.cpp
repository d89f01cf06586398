/*
 * Builds the shared answer shapes. Each helper starts from a default Response (status 200, no
 * content type) and sets only the type, headers and body it needs; JsonAnswer adds the newline and
 * then defers to JsonLineAnswer.
 */
#include "web/response.h"

namespace vlm::web {

Response& Response::SetHeader(std::string name, std::string value) {
  // Appends without checking for an existing name, keeping the order headers were set, and returns
  // *this so calls can chain.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response JsonAnswer(std::string json_text) {
  json_text += '\n';
  return JsonLineAnswer(std::move(json_text));
}

Response JsonLineAnswer(std::string json_line) {
  Response r;
  r.content_type = kJsonType;
  r.body = std::move(json_line);
  return r;
}

Response ErrorAnswer(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.content_type = kTextType;
  // Keeps error texts from being read as any type other than plain text.
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body.reserve(text.size() + 1);
  r.body.append(text);
  r.body += '\n';
  return r;
}

Response EmptyAnswer() { return Response{}; }

Response PageAnswer(std::string_view html) {
  Response r;
  r.content_type = kHtmlType;
  r.SetHeader("Content-Security-Policy", std::string(kPageContentSecurityPolicy));
  r.body = std::string(html);
  return r;
}

Response MethodNotAllowed() { return ErrorAnswer(405, kMethodNotAllowedText); }
Response NodeNotAvailable() { return ErrorAnswer(503, kNodeNotAvailableText); }
Response NotFound() { return ErrorAnswer(404, kNotFoundText); }

}  // namespace vlm::web
