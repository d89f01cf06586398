/*
 * Turns the raw request target, query text and body into the decoded path and form fields that
 * routes read. ParseTarget splits and percent-decodes the target; ParseUrlEncoded and
 * ParseMultipartForm turn a query or a body into ordered key/value lists, and ParseMediaType reads
 * the Content-Type that picks between them. Request parses its query and body at most once, on
 * first lookup, and keeps them in mutable optionals. Malformed pairs or parts are dropped rather
 * than reported; only ParseTarget fails outright.
 */
#include "web/request.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "base/strings.h"

namespace vlm::web {
namespace {

// Compared against ParseMediaType's lower-cased type, so these must stay lower case.
constexpr std::string_view kUrlEncodedType = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartType = "multipart/form-data";

// Percent-decodes `s`; nullopt on an invalid escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_as_space) {
  // Fails when any '%' is not followed by two hex digits, so "%zz" or a trailing "%" yields
  // nullopt.
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  // With plus_as_space, "a+b%20c" decodes to "a b c"; without it (paths) the '+' stays literal and
  // the result is "a+b c".
  opts.space_as_plus = plus_as_space;
  return pct->decode(opts);
}

// Returns the first match, so with duplicate keys the earliest pair wins. `found` is only ever set
// to true, so callers must start it false; it separates a present empty value from an absent key.
// The view points into `fields`.
std::string_view Lookup(const FieldList& fields, std::string_view key, bool& found) {
  for (const auto& [k, v] : fields) {
    if (k == key) {
      found = true;
      return v;
    }
  }
  return {};
}

bool IsTokenChar(char c) {
  // With a signed char, bytes 0x80 and up are negative and fail the first test, so non-ASCII is
  // rejected either way.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Only space and tab are trimmed; CR and LF are kept.
std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a token starting at s; returns its length (0 when none).
size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

// Reads a quoted-string at the start of `s` (which begins with '"'); returns
// the unescaped text and advances `s` past the closing quote.
std::optional<std::string> ReadQuoted(std::string_view& s) {
  std::string out;
  // Starts at 1 to skip the opening quote.
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      // Leaves `s` at what follows the quote: `"a\"b";x` gives `a"b` and leaves `;x`.
      s.remove_prefix(i + 1);
      return out;
    }
    // A backslash copies the next byte literally, so `\"` does not close the string; a backslash
    // as the last byte is copied as itself and the string stays unterminated.
    if (c == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return std::nullopt;  // unterminated
}

// A delimiter line found in a multipart body.
struct Delimiter {
  size_t start = std::string_view::npos;  // first byte of "--boundary"
  bool close = false;                     // "--boundary--"
  size_t next = 0;                        // first byte after the delimiter line
};

// The next line at or after `from` that is "--boundary" followed by "--" or
// by optional blanks and a line end.
Delimiter FindDelimiter(std::string_view body, size_t from, std::string_view dash) {
  // Tries each occurrence in turn, so a "--boundary" that appears inside content but fails the
  // checks below is passed over.
  for (size_t q = body.find(dash, from); q != std::string_view::npos; q = body.find(dash, q + 1)) {
    // A delimiter must start a line: at the very start of the body or right after a '\n'.
    if (q != 0 && body[q - 1] != '\n') continue;
    size_t after = q + dash.size();
    // "--" straight after the boundary marks the closing delimiter, whatever follows it on the
    // line.
    if (body.substr(after, 2) == "--") return {q, true, after + 2};
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    // Blanks skipped above may precede the line end, which may be CRLF or a bare LF; for boundary
    // "b", a line "--bx" matches neither and the search goes on.
    if (body.substr(after, 2) == "\r\n") return {q, false, after + 2};
    if (body.substr(after, 1) == "\n") return {q, false, after + 1};
  }
  return {};
}

// Reads a part's header lines starting at `pos`; on success `pos` is the
// first content byte and the Content-Disposition value is returned ("" when
// the part has none).
std::optional<std::string> ReadPartHeaders(std::string_view body, size_t& pos) {
  std::string disposition;
  const size_t start = pos;
  for (;;) {
    const size_t eol = body.find('\n', pos);
    // The 8 KiB limit counts from the first header byte to the current line end, so it caps the
    // whole header block; a block with no further '\n' (body cut short) also fails.
    if (eol == std::string_view::npos || eol - start > kMaxPartHeaderBytes) return std::nullopt;
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line ends the block and leaves `pos` on the first content byte.
    if (line.empty()) return disposition;
    const size_t colon = line.find(':');
    // A header line with no colon or an empty name rejects the whole part.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // Names are compared without case; only the first Content-Disposition is kept and every other
    // header is ignored.
    if (EqualFoldAscii(TrimSpaceTab(line.substr(0, colon)), "Content-Disposition") && disposition.empty()) {
      disposition = std::string(TrimSpaceTab(line.substr(colon + 1)));
    }
  }
}

}  // namespace

Result<Target> ParseTarget(std::string_view target) {
  Target out;
  std::string_view encoded_path;
  if (!target.empty() && target.front() == '/') {
    // Only the first '?' splits; "/p?" and "/p" both give an empty raw_query.
    const size_t q = target.find('?');
    encoded_path = target.substr(0, q);
    if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));
  } else {
    // Anything not starting with '/' must be an absolute http or https URI with an authority, so
    // "*" and "host:443" fail.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_authority()) {
      return Fail(ErrBadRequestTarget);
    }
    out.authority = std::string(url->encoded_authority());
    encoded_path = url->encoded_path();
    if (encoded_path.empty()) encoded_path = "/";
    if (url->has_query()) out.raw_query = std::string(url->encoded_query());
  }
  // Paths decode without '+' translation, and one bad escape fails the whole target.
  auto path = Unescape(encoded_path, false);
  if (!path) return Fail(ErrBadRequestTarget);
  out.path = std::move(*path);
  return out;
}

FieldList ParseUrlEncoded(std::string_view text) {
  FieldList out;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs from "&&" or a trailing '&' are skipped, as is any pair with a ';' anywhere in
    // it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // With no '=' the whole pair is the key and the value is empty: "a" gives {"a",""}.
    const size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    // Order and duplicates are kept, so lookups see the first occurrence of a key.
    if (!key || !value || !IsValidUtf8(*key) || !IsValidUtf8(*value)) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  MediaType out;
  const size_t semi = value.find(';');
  const std::string_view base = TrimSpaceTab(value.substr(0, semi));
  // The base is a single token ("form-data", used for Content-Disposition) or token/token;
  // "text/", "/x" and "a/b/c" are rejected.
  const size_t first = TokenLength(base);
  if (first == 0) return std::nullopt;
  if (first != base.size()) {
    if (base[first] != '/' || TokenLength(base.substr(first + 1)) != base.size() - first - 1 ||
        first + 1 == base.size()) {
      return std::nullopt;
    }
  }
  // Lower-casing the type lets callers compare it exactly; parameter values keep their case, which
  // a multipart boundary needs.
  out.type = AsciiLower(base);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  for (;;) {
    rest = TrimSpaceTab(rest);
    if (rest.empty()) break;
    // Any text between parameters other than ';' (such as a second bare token) rejects the value.
    if (rest.front() != ';') return std::nullopt;
    rest = TrimSpaceTab(rest.substr(1));
    if (rest.empty()) break;  // a trailing ";" is tolerated
    const size_t name_len = TokenLength(rest);
    // '=' must follow the name directly; "a = b" is rejected.
    if (name_len == 0 || rest.substr(name_len, 1) != "=") return std::nullopt;
    std::string name = AsciiLower(rest.substr(0, name_len));
    rest.remove_prefix(name_len + 1);
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = ReadQuoted(rest);
      if (!quoted) return std::nullopt;
      param = std::move(*quoted);
    } else {
      const size_t len = TokenLength(rest);
      // An unquoted value must be non-empty; a quoted "" is accepted.
      if (len == 0) return std::nullopt;
      param = std::string(rest.substr(0, len));
      rest.remove_prefix(len);
    }
    if (out.params.contains(name)) return std::nullopt;  // duplicate parameters are ambiguous
    out.params.emplace(std::move(name), std::move(param));
  }
  return out;
}

std::optional<FieldList> ParseMultipartForm(std::string_view body, std::string_view boundary) {
  // The boundary must be 1 to 70 characters long, the limit of the multipart standard.
  if (boundary.empty() || boundary.size() > 70) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  FieldList out;
  // Text before the first delimiter (the preamble) is never read.
  Delimiter d = FindDelimiter(body, 0, dash);
  for (size_t parts = 0; d.start != std::string_view::npos && !d.close; ++parts) {
    // Counts every part, skipped ones included; a 1001st part rejects the whole body.
    if (parts >= kMaxMultipartParts) return std::nullopt;
    size_t pos = d.next;
    auto disposition = ReadPartHeaders(body, pos);
    if (!disposition) return std::nullopt;
    const Delimiter next = FindDelimiter(body, pos, dash);
    // A delimiter directly after the header-ending blank line has no line break of its own before
    // it, so that part is rejected.
    if (next.start == std::string_view::npos || next.start < pos + 1) return std::nullopt;
    // The line break before a delimiter belongs to the delimiter: content "hi\r\n--b" yields "hi".
    size_t end = next.start - 1;  // the '\n' that starts the delimiter line
    if (end > pos && body[end - 1] == '\r') --end;
    // Parts whose disposition is missing, unparseable or not form-data contribute nothing but
    // still count.
    auto media = ParseMediaType(*disposition);
    if (media && media->type == "form-data") {
      const auto name = media->params.find("name");
      const auto file = media->params.find("filename");
      // A part with a non-empty filename is a file and is skipped; filename="" still counts as a
      // field.
      const bool is_file = file != media->params.end() && !file->second.empty();
      std::string value(body.substr(pos, end - pos));
      if (name != media->params.end() && !name->second.empty() && !is_file && IsValidUtf8(name->second) &&
          IsValidUtf8(value)) {
        out.emplace_back(name->second, std::move(value));
      }
    }
    // This part's closing delimiter is the next part's opening one.
    d = next;
  }
  // Ending on npos means the closing "--" delimiter was never found; text after it (the epilogue)
  // is ignored.
  if (d.start == std::string_view::npos) return std::nullopt;  // no opening or no closing delimiter
  return out;
}

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // A linear scan returning the first match; an absent header and an empty one both read as "",
    // which HasHeader tells apart.
    if (EqualFoldAscii(k, name)) return v;
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldAscii(k, name)) return true;
  }
  return false;
}

const FieldList& Request::ParsedQuery() const {
  // Parsed on the first call and kept, so edits to raw_query after that are not seen.
  if (!query_) query_ = ParseUrlEncoded(raw_query);
  return *query_;
}

const Request::BodyForm& Request::ParsedBody() const {
  if (body_form_) return *body_form_;
  BodyForm form;
  // With no Content-Type, Header gives "", which ParseMediaType rejects, so the body is left
  // unparsed.
  const auto media = ParseMediaType(Header("Content-Type"));
  // Parameters such as charset do not affect the match; the method is compared exactly, so "post"
  // is not read.
  if (media && media->type == kUrlEncodedType && (method == "POST" || method == "PUT" || method == "PATCH")) {
    form.urlencoded = ParseUrlEncoded(body);
  }
  // Multipart bodies are read for any method.
  if (media && media->type == kMultipartType) {
    const auto boundary = media->params.find("boundary");
    if (boundary != media->params.end()) {
      // A malformed multipart body reads as no fields at all.
      form.multipart = ParseMultipartForm(body, boundary->second).value_or(FieldList{});
    }
  }
  body_form_ = std::move(form);
  return *body_form_;
}

std::string Request::FormValue(std::string_view key) const {
  const BodyForm& form = ParsedBody();
  // The first list holding the key wins even with an empty value: a body "a=" hides a query "a=1".
  for (const FieldList* list : {&form.urlencoded, &ParsedQuery(), &form.multipart}) {
    bool found = false;
    std::string_view v = Lookup(*list, key, found);
    if (found) return std::string(v);
  }
  return {};
}

std::string Request::QueryValue(std::string_view key) const {
  bool found = false;
  // `found` goes unchecked; an absent key and an empty value both return "".
  return std::string(Lookup(ParsedQuery(), key, found));
}

}  // namespace vlm::web
