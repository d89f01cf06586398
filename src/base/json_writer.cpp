/*
 * Produces JSON text that comes out byte for byte the same each time. AppendString escapes
 * strings, AppendDouble formats floats, and Writer drives both while tracking nesting. Writer
 * keeps a stack of open containers with a value count per level. Every value-emitting call goes
 * through BeforeValue, which decides whether a comma and, when indenting, a newline come first.
 * Key sets after_key_ so the following value is written right after the colon; callers pair each
 * Begin with its End and put a Key before each object member.
 */
#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/strings.h"

namespace vlm::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Bytes that a JSON string can carry as they stand: ASCII from the space up
// (DEL included), other than the quote, the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> MakePlainTable() {
  // Bytes from 0x80 up stay false, so AppendString sends them through UTF-8 validation.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<uint8_t>(c)] = false;
  return plain;
}
constexpr auto kPlain = MakePlainTable();

void AppendEscapedAscii(std::string& out, uint8_t c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  // Reserves for the unescaped case plus the two quotes; escapes grow the string further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run of plain bytes at once: most text is nothing else.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<uint8_t>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      AppendEscapedAscii(out, c);
      ++i;
      continue;
    }
    // A rejected lead byte consumes just that one byte, so each invalid byte becomes one
    // kReplacement.
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
      out += static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, n);
    }
    i += n;
  }
  out += '"';
}

// Uses the same one-replacement-per-invalid-byte rule as AppendString, but without quoting or
// escaping.
std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  const double abs = std::fabs(v);
  // Zero is always plain; otherwise magnitudes below 1e-6 or from 1e21 up use exponent form.
  // Without a precision argument, to_chars writes the shortest text that round-trips.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exponent) {
    // "1e-07" -> "1e-7": a single-digit negative exponent loses its leading zero.
    const size_t n = text.size();
    // Example: 1e-7 comes out of to_chars as "1e-07" and is written as "1e-7"; "1e-10" and "1e+21"
    // do not match and pass through.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return true;
    }
  }
  out.append(text);
  return true;
}

void Writer::NewLine(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  // Key has already written the separator and indentation for the value that follows it, so
  // nothing is added.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value gets neither comma nor newline.
  if (stack_.empty()) return;
  Level& level = stack_.back();
  // count++ runs even for the first value, so a comma precedes every value but the first of each
  // level.
  if (level.count++ > 0) out_ += ',';
  // Example with indent 2: BeginObject, Key("a"), Int(1), EndObject gives "{", newline, two
  // spaces, "a": 1, newline, "}".
  if (indent_ > 0) NewLine(stack_.size());
}

void Writer::Open(char c) {
  BeforeValue();
  out_ += c;
  stack_.push_back(Level{c == '{', 0});
}

void Writer::Close(char c) {
  const bool had_members = !stack_.empty() && stack_.back().count > 0;
  if (!stack_.empty()) stack_.pop_back();
  // An empty container closes on the same line, so it prints {} or [] even when indenting; the
  // newline uses the depth after popping.
  if (indent_ > 0 && had_members) NewLine(stack_.size());
  out_ += c;
}

void Writer::BeginObject() { Open('{'); }
void Writer::EndObject() { Close('}'); }
void Writer::BeginArray() { Open('['); }
void Writer::EndArray() { Close(']'); }

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  // after_key_ is set last so the value that follows skips BeforeValue's comma and newline.
  out_ += indent_ > 0 ? ": " : ":";
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void Writer::Double(double v) {
  BeforeValue();
  // A non-finite number still writes null, keeping the text well-formed, and failed_ records it
  // for the caller.
  if (!AppendDouble(out_, v)) {
    failed_ = true;
    out_ += "null";
  }
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Time(const vlm::Time& t) { String(t.Format()); }

// An empty byte view is written as null, not as an empty string.
void Writer::Base64(ByteView b) {
  if (b.empty()) {
    Null();
    return;
  }
  BeforeValue();
  out_ += '"';
  out_ += Base64Encode(b);
  out_ += '"';
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  // The text is appended as given; an empty view stands for null.
  out_.append(json.empty() ? std::string_view("null") : json);
}

}  // namespace vlm::json
