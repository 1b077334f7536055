// JSON text exactly as the sync protocol and the stored files expect it:
// HTML-safe escaping (<, >, & as \u003c \u003e \u0026), U+2028/U+2029 escaped,
// each invalid UTF-8 byte written as \ufffd, doubles in the shortest form that
// reads back (plain notation in [1e-6, 1e21), exponent form like 1e+21 / 1e-7
// outside).
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Style {
  Compact,      // no blanks, no final line feed (HTTP answers)
  Indent4,      // four blanks per level, one final line feed (index files)
  Indent2,      // two blanks per level, no final line feed (registry files)
};

// Streaming writer for records whose members go out in declaration order.
// Empty objects and arrays are written as {} and [] in every style.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void number(int64_t v);
  void number(uint64_t v);
  void number(int v) { number(static_cast<int64_t>(v)); }
  void number(double v);
  void boolean(bool v);
  void null();
  // Adds the final line feed of Style::Indent4; call once after the top value.
  void finish();

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool isObject;
    bool empty;
  };
  std::string& out_;
  Style style_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends `s` as a quoted JSON string with the escaping rules above.
void AppendString(std::string& out, std::string_view s);
// Appends a double in the shortest round-trip form described above; NaN and
// infinities, which JSON cannot carry, are written as 0.
void AppendDouble(std::string& out, double v);
// Length of the valid UTF-8 sequence that starts `s` (1 to 4), or 0 when its first
// byte starts none (overlong forms, surrogates and values above U+10FFFF included).
[[nodiscard]] size_t Utf8SequenceLength(std::string_view s);

// Serialises an ad-hoc value; object members are written sorted by key in byte order.
[[nodiscard]] std::string Write(const boost::json::value& v, Style style = Style::Compact);

// {"error": message}, compact.
[[nodiscard]] std::string ErrorBody(std::string_view message);

// A point in time (nanoseconds since the Unix epoch) as RFC 3339 in UTC with up
// to nine fractional digits, trailing zeros dropped: "2023-11-14T22:13:20.5Z".
[[nodiscard]] std::string FormatRFC3339Nano(int64_t unixNanos);

}  // namespace json
