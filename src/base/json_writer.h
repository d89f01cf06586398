// The JSON writer every node must reproduce byte for byte: signing texts,
// wire envelopes, data files and API answers all come out of it.
//
// Strings: <, > and & as \u003c \u003e \u0026; U+2028/U+2029 escaped; the
// short escapes \b \f \n \r \t; other control characters as \u00xx; each
// byte of invalid UTF-8 as U+FFFD; the solidus is left alone.
// Floats: shortest round-trip form, plain between 1e-6 and 1e21, exponent
// form outside ("1e+21", "1e-7").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

namespace vlm::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
// Appends the number form of `v`; returns false for NaN and infinities.
bool AppendDouble(std::string& out, double v);
// `s` with invalid UTF-8 bytes replaced by U+FFFD (the text a reader gets back).
std::string ToValidUtf8(std::string_view s);

class Writer {
 public:
  // indent 0 writes compact text; 2 writes two-space indented text.
  explicit Writer(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // a non-finite value marks the writer failed
  void Bool(bool v);
  void Null();
  void Time(const vlm::Time& t);
  void Base64(ByteView b);  // empty writes null
  // A value that is already JSON text, embedded as it stands.
  void Raw(std::string_view json);

  bool failed() const { return failed_; }
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char c);
  void Close(char c);
  void NewLine(size_t depth);

  struct Level {
    bool object;
    size_t count;
  };
  int indent_;
  bool failed_ = false;
  bool after_key_ = false;
  std::string out_;
  std::vector<Level> stack_;
};

}  // namespace vlm::json
