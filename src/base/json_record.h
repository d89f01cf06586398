// Records declare their JSON fields once; the writer and the reader both use
// that one declaration, so the two directions can never drift apart.
//
//   struct Quota {
//     int64_t max_requests = 0;
//     static constexpr auto JsonFields() {
//       return json::Fields(json::F("max_requests", &Quota::max_requests, json::kOmitEmpty));
//     }
//   };
//
// Decoding follows the rules peers rely on: unknown keys are ignored, missing
// keys and null leave the value as it was (null empties lists, maps, byte
// strings and optionals), a value of the wrong JSON type is an error, integers
// are exact and range-checked, byte strings are standard base64, times are
// RFC 3339 with their zone offset kept.
#pragma once

#include <chrono>
#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace vlm::json {

enum FieldFlags : unsigned {
  kNoFlags = 0,
  kOmitEmpty = 1,      // left out when empty, false or zero
  kEmptyAsArray = 2,   // an empty list is written [] instead of null
  kEmptyAsObject = 4,  // an empty map is written {} instead of null
  kNotRead = 8,        // written, but left alone by the reader: its owner takes
                       // the exact source bytes with RawMember
};

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> F(std::string_view name, M T::*member, unsigned flags = kNoFlags) {
  return Field<T, M>{name, member, flags};
}

template <class... Fs>
constexpr auto Fields(Fs... fields) {
  return std::make_tuple(fields...);
}

// JSON text embedded as it stands (payloads carried inside other records).
struct RawJson {
  std::string text;  // empty means absent, written as null
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

template <class T>
concept Record = requires { T::JsonFields(); };

template <class T>
struct IsVector : std::false_type {};
template <class U>
struct IsVector<std::vector<U>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class U>
struct IsMap<std::map<std::string, U, std::less<>>> : std::true_type {};
template <class U>
struct IsMap<std::map<std::string, U>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

// ---- writing ---------------------------------------------------------------

template <class T>
void WriteValue(Writer& w, const T& v, unsigned flags = kNoFlags);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawJson>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Duration>) {
    return v.count() == 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;  // records and times are never "empty"
  }
}

template <Record T>
void WriteRecord(Writer& w, const T& record) {
  w.BeginObject();
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              const auto& value = record.*(field.member);
              if ((field.flags & kOmitEmpty) && IsEmptyValue(value)) return;
              w.Key(field.name);
              WriteValue(w, value, field.flags);
            }(),
            ...);
      },
      T::JsonFields());
  w.EndObject();
}

template <class T>
void WriteValue(Writer& w, const T& v, unsigned flags) {
  if constexpr (Record<T>) {
    WriteRecord(w, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, Duration>) {
    w.Int(v.count());
  } else if constexpr (std::is_same_v<T, Time>) {
    w.Time(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.Base64(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) WriteValue(w, *v); else w.Null();
  } else if constexpr (IsVector<T>::value) {
    if (v.empty() && !(flags & kEmptyAsArray)) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& item : v) WriteValue(w, item);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    if (v.empty() && !(flags & kEmptyAsObject)) {
      w.Null();
      return;
    }
    w.BeginObject();  // std::map iterates in ascending byte order of keys
    for (const auto& [key, item] : v) {
      w.Key(key);
      WriteValue(w, item);
    }
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

// Compact text (wire records, signing texts).
template <class T>
std::string Marshal(const T& v, unsigned flags = kNoFlags) {
  Writer w;
  WriteValue(w, v, flags);
  return w.Take();
}

// Two-space indented text without a final newline (data files add one).
template <class T>
std::string MarshalIndent(const T& v, unsigned flags = kNoFlags) {
  Writer w(2);
  WriteValue(w, v, flags);
  return w.Take();
}

// ---- reading ---------------------------------------------------------------

Error TypeError(std::string_view expected, const Value& got);
// The value written back as compact JSON with the writer's escapes.
std::string CompactText(const Value& v);
Error FieldError(std::string_view field, const Error& cause);

template <class T>
Status ReadValue(const Value& v, T& out);

template <Record T>
Status ReadRecord(const Value& v, T& out) {
  if (v.IsNull()) return {};
  if (v.type() != Type::kObject) return Fail(TypeError("object", v));
  Status status;
  v.ForEachMember([&](std::string_view key, const Value& member) {
    if (!status) return;
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                if (!status || key != field.name || (field.flags & kNotRead)) return;
                if (auto r = ReadValue(member, out.*(field.member)); !r) status = Fail(FieldError(key, r.error()));
              }(),
              ...);
        },
        T::JsonFields());
  });
  return status;
}

template <class T>
Status ReadInteger(const Value& v, T& out) {
  using Limits = std::numeric_limits<T>;
  if (v.type() == Type::kInt64) {
    const int64_t x = v.GetInt64();
    if constexpr (std::is_signed_v<T>) {
      if (x < static_cast<int64_t>(Limits::min()) || x > static_cast<int64_t>(Limits::max())) {
        return Fail("number out of range");
      }
    } else {
      if (x < 0 || static_cast<uint64_t>(x) > static_cast<uint64_t>(Limits::max())) return Fail("number out of range");
    }
    out = static_cast<T>(x);
    return {};
  }
  if (v.type() == Type::kUint64) {
    const uint64_t x = v.GetUint64();
    if (x > static_cast<uint64_t>(Limits::max())) return Fail("number out of range");
    out = static_cast<T>(x);
    return {};
  }
  return Fail(TypeError("integer", v));
}

template <class T>
Status ReadValue(const Value& v, T& out) {
  if constexpr (Record<T>) {
    return ReadRecord(v, out);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    // The compact form of the value; callers that need the exact source bytes
    // (signed payloads) take them with RawMember instead.
    out.text = CompactText(v);
    return {};
  } else {
    if (v.IsNull()) {
      if constexpr (IsVector<T>::value || IsMap<T>::value || IsOptional<T>::value) out = T{};
      return {};
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.type() != Type::kString) return Fail(TypeError("string", v));
      out = std::string(v.GetString());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.type() != Type::kBool) return Fail(TypeError("bool", v));
      out = v.GetBool();
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.IsNumber()) return Fail(TypeError("number", v));
      out = static_cast<T>(v.GetDouble());
    } else if constexpr (std::is_integral_v<T>) {
      return ReadInteger(v, out);
    } else if constexpr (std::is_same_v<T, Duration>) {
      int64_t ns = 0;
      if (auto r = ReadInteger(v, ns); !r) return r;
      out = Duration(ns);
    } else if constexpr (std::is_same_v<T, Time>) {
      if (v.type() != Type::kString) return Fail(TypeError("time string", v));
      auto t = Time::Parse(v.GetString());
      if (!t) return Fail(t.error());
      out = *t;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (v.type() != Type::kString) return Fail(TypeError("base64 string", v));
      auto b = Base64Decode(v.GetString());
      if (!b) return Fail(b.error());
      out = std::move(*b);
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      if (auto r = ReadValue(v, inner); !r) return r;
      out = std::move(inner);
    } else if constexpr (IsVector<T>::value) {
      if (v.type() != Type::kArray) return Fail(TypeError("array", v));
      T items;
      items.reserve(v.size());
      Status status;
      v.ForEachElement([&](const Value& e) {
        if (!status) return;
        typename T::value_type item{};
        status = ReadValue(e, item);
        if (status) items.push_back(std::move(item));
      });
      if (!status) return status;
      out = std::move(items);
    } else if constexpr (IsMap<T>::value) {
      if (v.type() != Type::kObject) return Fail(TypeError("object", v));
      Status status;
      v.ForEachMember([&](std::string_view key, const Value& e) {
        if (!status) return;
        typename T::mapped_type item{};
        status = ReadValue(e, item);
        if (status) out.insert_or_assign(std::string(key), std::move(item));
      });
      return status;
    } else {
      static_assert(sizeof(T) == 0, "no JSON form for this type");
    }
    return {};
  }
}

// Decodes one complete JSON text into `out`, which keeps every value the text
// does not set (so a record filled with defaults is overlaid).
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto doc = Document::Parse(text);
  if (!doc) return Fail(doc.error());
  return ReadValue(doc->root(), out);
}

}  // namespace vlm::json
