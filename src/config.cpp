/*
 * Turns a settings file, environment variables and built-in defaults into a Config, then into
 * ready-to-use instance configurations. Data flows one way: the YAML text becomes a tree of Value
 * nodes, the tree is flattened to dotted keys so the three sources can be merged per key, and the
 * merged tree is decoded into typed fields. Parsing problems make the file count as absent, while
 * decoding problems are collected and returned together as one error text. BuildInstanceConfigs is
 * a separate second step on an already filled Config, which it leaves unchanged. The functions
 * keep no state between calls; they depend on the environment, the working directory and the file
 * system.
 */
#include "config.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"

namespace syncsrv {

namespace {

// Text rules shared with other units live in platform/unicode.
using namespace platform;

// ---------------------------------------------------------------------------
// Numbers and booleans written as text.

enum class NumError { Syntax, Range };

// Sets bit 0x20, so 'B' becomes 'b' and a lower-case letter stays as it is. Other characters may
// change too, but none of them lands between 'a' and 'z', so callers may range-test the result
// without checking first that they had a letter.
char lowerAscii(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits, or follow a base prefix.
bool underscoreOK(std::string_view s) {
  // The state is the kind of the previous character. "1_000" passes, "_1" fails because nothing
  // came before the underscore, "1__0" fails at the second underscore, and "1_" fails at the final
  // return.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit here, so "0x_1f" is accepted. Only after 0x do the letters a
  // to f count as digits.
  if (s.size() >= 2 && s[0] == '0' && (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerAscii(c) >= 'a' && lowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore followed by something that is no digit is misplaced. The '!' state then makes
    // an underscore right after such a character fail as well.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned integer with the base taken from its prefix: 0b, 0o, 0x, or a
// leading 0 for octal; underscores allowed as digit separators.
std::expected<uint64_t, NumError> parseUintAutoBase(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  const std::string_view s0 = s;
  unsigned base = 10;
  // The prefix is only taken when at least one character follows it. A bare "0x" therefore falls
  // through to octal, where 'x' is no digit and gives a syntax error. "0" also takes the octal
  // branch, leaves no digits and yields 0; "017" yields 15 and "08" is a syntax error.
  if (s[0] == '0') {
    if (s.size() >= 3 && lowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n whose product with base no longer fits in 64 bits. For base 10 it is
  // 1844674407370955162, and ten times that is 18446744073709551620, just above the maximum of
  // 18446744073709551615.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lowerAscii(c) >= 'a' && lowerAscii(c) <= 'z') {
      // Letters up to z get values 10 to 35; the comparison with base below turns down those the
      // base does not have.
      d = static_cast<unsigned>(lowerAscii(c) - 'a' + 10);
    } else {
      return std::unexpected(NumError::Syntax);
    }
    if (d >= base) return std::unexpected(NumError::Syntax);
    if (n >= cutoff) return std::unexpected(NumError::Range);
    n *= base;
    // The product can fit while the sum does not: 18446744073709551610 + 6 wraps to 0, which is
    // less than n. Unsigned wrap-around is defined, so comparing afterwards is enough.
    const uint64_t n1 = n + d;
    if (n1 < n) return std::unexpected(NumError::Range);
    n = n1;
  }
  // The loop skips underscores wherever they stand, so their placement is checked at the end, on
  // the text with its prefix, because an underscore may directly follow that prefix.
  if (underscores && !underscoreOK(s0)) return std::unexpected(NumError::Syntax);
  return n;
}

// Strips one sign and parses the rest as an unsigned magnitude. A lone sign leaves an empty text
// and a second sign is no digit, so both are syntax errors.
std::expected<int64_t, NumError> parseIntAutoBase(std::string_view s) {
  if (s.empty()) return std::unexpected(NumError::Syntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto un = parseUintAutoBase(s);
  if (!un) return std::unexpected(un.error());
  // The magnitude 2^63 is valid only with a minus sign, as the most negative int64_t. Negating in
  // unsigned arithmetic handles that value too, where negating a signed one would overflow.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if ((!neg && *un >= cutoff) || (neg && *un > cutoff)) return std::unexpected(NumError::Range);
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

// Accepts these spellings and no other, so "tRUE" or "yes" gives nullopt. The caller decides what
// that means; decodeBool still treats an empty text as false.
std::optional<bool> parseBoolWord(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// `fn` only names the conversion inside the message, for example "strconv.ParseInt: parsing"
// followed by the quoted input and the reason.
std::string numErrorText(std::string_view fn, std::string_view input, NumError e) {
  return "strconv." + std::string(fn) + ": parsing " + GoQuote(input) + ": " +
         (e == NumError::Range ? "value out of range" : "invalid syntax");
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isPlainFloat(std::string_view s) {
  size_t i = 0;
  // Moves i past a run of digits and returns its length, so a caller can insist on at least one
  // digit or, as after "1.", accept none.
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A decimal float of the isPlainFloat form; nullopt when it overflows.
std::optional<double> parsePlainFloat(std::string_view s) {
  // The sign is taken off by hand because std::from_chars does not accept a leading plus, and kept
  // so that a result of zero can still be negative.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal magnitude: significant
    // integer digits plus the exponent.
    const size_t ePos = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, ePos);
    std::string_view intPart = mantissa.substr(0, mantissa.find('.'));
    // Counts the integer digits after leading zeros: "00123" gives 3, and an integer part of zeros
    // gives 0 because the npos result is capped at the length.
    long magnitude = static_cast<long>(intPart.size() - std::min(intPart.size(), intPart.find_first_not_of('0')));
    if (magnitude == 0) {
      // With no integer digits that count, the zeros after the point lower the magnitude: "0.001"
      // gives -2. The min covers a mantissa without a point, where size + 1 would start beyond its
      // end.
      std::string_view frac = mantissa.substr(std::min(mantissa.size(), intPart.size() + 1));
      magnitude = -static_cast<long>(std::min(frac.size(), frac.find_first_not_of('0')));
    }
    if (ePos != std::string_view::npos) {
      long e = 0;
      std::string_view exp = s.substr(ePos + 1);
      const bool eNeg = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      // The exponent stops growing at 100000, far beyond the range of a double, so a very long
      // exponent cannot overflow the long.
      for (char c : exp) e = std::min(e * 10 + (c - '0'), 100000L);
      magnitude += eNeg ? -e : e;
    }
    // Only the sign of the magnitude matters, since std::from_chars has already found the value
    // unrepresentable. "1e400" gives 1 + 400 = 401 and counts as overflow; "1e-400" gives 1 - 400
    // = -399 and becomes zero with its sign kept.
    if (magnitude > 0) return std::nullopt;
    return neg ? -0.0 : 0.0;
  }
  // Text left over after the number is a failure too, not just a failed conversion.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

// The shortest digits that read back to `f`, written without exponent
// (1e21 gives "1000000000000000000000", 1.2345678901234568e+29 its 17 digits
// followed by zeros rather than the exact binary value).
std::string formatFloatPlain(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision argument std::to_chars writes the shortest digits that read back to the
  // same double. Scientific form gives one fixed layout to take apart; the longest such text has
  // 24 characters, so the buffer is large enough.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, ec == std::errc() ? ptr : buf);  // "-d.ddde+XX"
  const size_t ePos = sci.find('e');
  if (ePos == std::string_view::npos) return std::string(sci);
  std::string_view mantissa = sci.substr(0, ePos);
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  std::copy_if(mantissa.begin(), mantissa.end(), std::back_inserter(digits), [](char c) { return c != '.'; });
  int exp = 0;
  std::string_view e = sci.substr(ePos + 1);
  // std::from_chars reads a minus sign but refuses a plus, so only the plus is removed.
  if (!e.empty() && e[0] == '+') e.remove_prefix(1);
  std::from_chars(e.data(), e.data() + e.size(), exp);
  const int n = static_cast<int>(digits.size());
  // The three cases are where the decimal point falls. 1e21 has one digit and gets 21 zeros;
  // 1234.5 has digits "12345" and exponent 3, so the point follows the fourth; 0.00125 has digits
  // "125" and exponent -3, so two zeros come between "0." and the digits.
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exp) + 1);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Conversion of a float to an integer field: truncation toward zero, and the
// most negative integer for NaN and values outside the range (as the x86-64
// conversion instruction does), so the outcome never depends on the compiler.
int64_t truncateToInt(double f) {
  // 2^63 is exact as a double while the largest int64_t is not, so the upper bound is tested with
  // >= against 2^63. -2^63 itself is in range and is converted. Casting a value outside the range
  // would be undefined behaviour, hence the test before the cast.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(f) || f >= kLimit || f < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// ---------------------------------------------------------------------------
// Settings as a tree of typed values: what the file, the defaults and the
// environment contribute before it is decoded into Config.

struct Value;
using ValueList = std::vector<Value>;
using ValueMap = std::vector<std::pair<std::string, Value>>;  // document order

// One node of the settings tree; std::monostate stands for null. kindName depends on the order of
// the alternatives. A ValueMap is a plain vector that does not enforce unique keys itself:
// convertNode and insertAt look a key up before they add it.
struct Value {
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, ValueList, ValueMap> v;
};

Value text(std::string s) { return Value{std::move(s)}; }

bool isNull(const Value& v) { return std::holds_alternative<std::monostate>(v.v); }

// The kind of a value as decoding failures name it.
std::string_view kindName(const Value& v) {
  // The numbers are positions in Value's variant, so adding or moving an alternative there means
  // changing this switch as well.
  switch (v.v.index()) {
    case 1: return "bool";
    case 2: return "int";
    case 3: return "uint64";
    case 4: return "float64";
    case 5: return "string";
    case 6: return "slice";
    case 7: return "map";
    default: return "invalid";
  }
}

// Compares keys exactly, letter case included. The pointer goes into the vector's storage and is
// no longer valid once an entry is added to the same mapping.
Value* findKey(ValueMap& m, std::string_view key) {
  for (auto& [k, v] : m) {
    if (k == key) return &v;
  }
  return nullptr;
}

// The type of an unquoted scalar as YAML 1.2's core schema resolves it: null and
// bool words, decimal/0b/0o/0x and legacy 0-octal integers (underscores
// ignored), decimal floats and the .inf/.nan words; anything else is text.
Value resolvePlain(const std::string& in) {
  for (std::string_view w : {"", "~", "null", "Null", "NULL"}) {
    if (in == w) return Value{};
  }
  for (std::string_view w : {"true", "True", "TRUE"}) {
    if (in == w) return Value{true};
  }
  for (std::string_view w : {"false", "False", "FALSE"}) {
    if (in == w) return Value{false};
  }
  for (std::string_view w : {".nan", ".NaN", ".NAN"}) {
    if (in == w) return Value{std::numeric_limits<double>::quiet_NaN()};
  }
  for (std::string_view w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (in == w) return Value{std::numeric_limits<double>::infinity()};
  }
  for (std::string_view w : {"-.inf", "-.Inf", "-.INF"}) {
    if (in == w) return Value{-std::numeric_limits<double>::infinity()};
  }
  // The first character decides whether the text can be a number at all; with any other start it
  // goes straight to text. Within the numeric branch the whole text must still match, so a date
  // such as "2024-01-01" ends up as text.
  const char c = in[0];
  if (c == '.') {
    if (isPlainFloat(in)) {
      if (auto f = parsePlainFloat(in)) return Value{*f};
    }
  } else if (c == '+' || c == '-' || (c >= '0' && c <= '9')) {
    // Integers are tried first, signed before unsigned, so only 2^63 up to 2^64 - 1 become
    // uint64_t; larger ones become doubles. "010" is octal 8, whereas "08" fails as octal and is
    // then read as the float 8. A float that overflows stays text, with its underscores, because
    // `in` is returned and not `plain`.
    std::string plain;
    std::copy_if(in.begin(), in.end(), std::back_inserter(plain), [](char ch) { return ch != '_'; });
    if (auto i = parseIntAutoBase(plain)) return Value{*i};
    if (auto u = parseUintAutoBase(plain)) return Value{*u};
    if (isPlainFloat(plain)) {
      if (auto f = parsePlainFloat(plain)) return Value{*f};
    }
  }
  return text(in);
}

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

// A scalar under its tag: "?" is unquoted, "!" quoted or block text. An
// explicit core tag must fit the text; nullopt when it does not.
std::optional<Value> resolveScalar(const std::string& in, const std::string& tag) {
  if (tag == "?") return resolvePlain(in);
  if (!tag.starts_with(kCoreTag)) return text(in);  // "!" and application tags
  const std::string_view type = std::string_view(tag).substr(kCoreTag.size());
  if (type != "null" && type != "bool" && type != "int" && type != "float") return text(in);
  // An explicit tag checks what the text resolves to, with integers widened for float: a float tag
  // on 3 gives 3.0, but an int tag on 1.5 gives nullopt, and that makes convertNode reject the
  // whole document.
  Value v = resolvePlain(in);
  if (type == "null" && isNull(v)) return v;
  if (type == "bool" && std::holds_alternative<bool>(v.v)) return v;
  if (type == "int" && (std::holds_alternative<int64_t>(v.v) || std::holds_alternative<uint64_t>(v.v))) return v;
  if (type == "float") {
    if (std::holds_alternative<double>(v.v)) return v;
    if (auto* i = std::get_if<int64_t>(&v.v)) return Value{static_cast<double>(*i)};
    if (auto* u = std::get_if<uint64_t>(&v.v)) return Value{static_cast<double>(*u)};
  }
  return std::nullopt;
}

// Deepest level convertNode descends to. It bounds the recursion, and so the stack, for deeply
// nested input; the sources of a merge count as one level deeper.
constexpr int kMaxDepth = 256;

// Converts a parsed node; mapping keys are lower-cased when `lowerKeys` (the
// file's own sections, not the entries of its lists). nullopt when the document
// is not acceptable: repeated keys, non-scalar keys, a bad merge or tag.
std::optional<Value> convertNode(const YAML::Node& node, bool lowerKeys, int depth) {
  // A single nullopt is passed up through every level, so a document is converted completely or
  // not at all.
  if (depth > kMaxDepth) return std::nullopt;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Value{};
    case YAML::NodeType::Scalar:
      return resolveScalar(node.Scalar(), node.Tag());
    case YAML::NodeType::Sequence: {
      ValueList list;
      for (const YAML::Node& item : node) {
        // Keys inside list items keep their letter case from here down, because `lowerKeys` is
        // passed on as false. The later lookup in lookupField ignores case, so such entries are
        // still found.
        auto v = convertNode(item, false, depth + 1);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return Value{std::move(list)};
    }
    case YAML::NodeType::Map:
      break;
  }

  ValueMap map;
  std::vector<std::string> rawKeys;
  std::optional<YAML::Node> mergeSource;
  for (const auto& entry : node) {  // pairs of nodes (yaml-cpp's iterator -> yields a temporary)
    const YAML::Node& key = entry.first;
    if (!key.IsScalar() && !key.IsNull()) return std::nullopt;
    std::string raw = key.IsScalar() ? key.Scalar() : std::string();
    // Repeats are judged on the key as written, before lower-casing: "port" twice rejects the
    // document, while "Port" and "port" get past this test and meet in findKey below. A null key
    // counts as the empty text.
    if (std::find(rawKeys.begin(), rawKeys.end(), raw) != rawKeys.end()) return std::nullopt;
    rawKeys.push_back(raw);
    // Only an unquoted "<<" (or one tagged as merge) merges; '<<' is an ordinary key.
    if (key.IsScalar() && raw == "<<" && (key.Tag() == "?" || key.Tag() == std::string(kCoreTag) + "merge")) {
      // Only remembered here and applied after the loop, so that the mapping's own keys win even
      // when they are written below the "<<". A second "<<" has already been refused as a repeated
      // key.
      mergeSource = entry.second;
      continue;
    }
    auto v = convertNode(entry.second, lowerKeys, depth + 1);
    if (!v) return std::nullopt;
    std::string name = lowerKeys ? ToLower(raw) : std::move(raw);
    if (Value* existing = findKey(map, name)) {
      *existing = std::move(*v);  // keys that differ only in letter case: the later one wins
    } else {
      map.emplace_back(std::move(name), std::move(*v));
    }
  }

  // "<<" merges the entries of one mapping or a list of mappings; keys written
  // in the mapping itself, and earlier merged mappings, take precedence.
  if (mergeSource) {
    std::vector<YAML::Node> sources;
    if (mergeSource->IsMap()) {
      sources.push_back(*mergeSource);
    } else if (mergeSource->IsSequence()) {
      for (const YAML::Node& item : *mergeSource) sources.push_back(item);
    } else {
      return std::nullopt;
    }
    // Existing keys are never overwritten, which gives the precedence. A mapping with a: 1 that
    // merges the list {a: 2, b: 3}, {b: 4, c: 5} ends as a: 1, b: 3, c: 5. Values are taken whole;
    // nested mappings under the same key are not combined.
    for (const YAML::Node& src : sources) {
      if (!src.IsMap()) return std::nullopt;
      auto merged = convertNode(src, lowerKeys, depth + 1);
      if (!merged) return std::nullopt;
      for (auto& [k, v] : std::get<ValueMap>(merged->v)) {
        if (!findKey(map, k)) map.emplace_back(k, std::move(v));
      }
    }
  }
  return Value{std::move(map)};
}

// The top-level mapping of a YAML document; an empty or null document is an
// empty mapping. nullopt for anything else, invalid syntax included.
std::optional<ValueMap> parseDocument(const std::string& content) {
  // yaml-cpp reports syntax errors by throwing. The try block covers the conversion as well, so an
  // exception raised while walking the nodes has the same outcome.
  try {
    const YAML::Node root = YAML::Load(content);
    if (root.IsNull()) return ValueMap{};
    // A document that is a single scalar is acceptable only when it resolves to null; a plain 5 is
    // refused.
    if (root.IsScalar()) {
      auto v = resolveScalar(root.Scalar(), root.Tag());
      if (v && isNull(*v)) return ValueMap{};
      return std::nullopt;
    }
    if (!root.IsMap()) return std::nullopt;
    auto v = convertNode(root, true, 0);
    if (!v) return std::nullopt;
    return std::get<ValueMap>(std::move(v->v));
  } catch (const YAML::Exception&) {
    return std::nullopt;  // the reason is deliberately not shown
  }
}

// ---------------------------------------------------------------------------
// Finding and reading the file.

// Replaces $NAME and ${NAME} with the variable's value (empty when unset).
// "$" before anything that is not a name stays; "${}" and an unclosed "${" are dropped.
std::string expandEnv(std::string_view s) {
  auto isSpecial = [](char c) { return std::string_view("*#$@!?-0123456789").find(c) != std::string_view::npos; };
  auto isAlnum = [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  std::string out;
  // i is the start of the text not yet copied and j the scan position. For "a$HOME/b" the "$" is
  // at 1: "a" is copied, the name has width 4, j moves to 5 and i to 6, and the tail "/b" is
  // copied at the end. An inserted value is not scanned again.
  size_t i = 0;
  for (size_t j = 0; j < s.size(); ++j) {
    // A "$" as the last character has no name after it and is copied with the tail.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    const std::string_view rest = s.substr(j + 1);
    std::string_view name;
    size_t width = 0;
    // `width` is how many characters after the "$" are consumed, and an empty `name` with a
    // nonzero width drops them. "${HOME" without its brace consumes just the "{" and leaves "HOME"
    // as ordinary text.
    if (rest[0] == '{') {
      if (rest.size() > 2 && isSpecial(rest[1]) && rest[2] == '}') {
        name = rest.substr(1, 1);
        width = 3;
      } else if (size_t close = rest.find('}'); close == std::string_view::npos) {
        width = 1;
      } else if (close == 1) {
        width = 2;
      } else {
        name = rest.substr(1, close - 1);
        width = close + 1;
      }
    } else if (isSpecial(rest[0])) {
      name = rest.substr(0, 1);
      width = 1;
    } else {
      while (width < rest.size() && isAlnum(rest[width])) ++width;
      name = rest.substr(0, width);
    }
    if (!name.empty()) {
      out += platform::GetEnv(name).value_or("");
    } else if (width == 0) {
      out.push_back('$');
    }
    j += width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// The configuration directory, then the working directory, each expanded,
// absolute and cleaned, without repeats.
std::vector<std::string> searchDirs(std::string_view configDir) {
  std::vector<std::string> dirs;
  for (std::string_view in : {configDir, std::string_view(".")}) {
    if (in.empty()) continue;
    std::string p(in);
    // A leading $HOME is resolved by HomeDir rather than by the variable lookup in expandEnv.
    // Requiring the slash keeps a longer name such as "$HOMEDIR" out of this branch; 5 is the
    // length of "$HOME".
    if (p == "$HOME" || p.starts_with("$HOME/")) p = platform::HomeDir() + p.substr(5);
    auto abs = platform::AbsPath(expandEnv(p));
    if (!abs) continue;
    // Order is priority, so a repeat is dropped and the first occurrence kept, for example when
    // the configuration directory is the working directory.
    if (std::find(dirs.begin(), dirs.end(), *abs) == dirs.end()) dirs.push_back(std::move(*abs));
  }
  return dirs;
}

// The first match wins: directories in the order given, within each the extensions in list order,
// then the bare name. A config.json therefore hides a config.yml beside it, and both hide one in a
// later directory. The extension only affects the search; readConfigFile parses whatever is found
// as YAML.
std::optional<std::string> findConfigFile(const std::vector<std::string>& dirs) {
  static constexpr std::string_view kExtensions[] = {"json", "toml", "yaml", "yml", "properties", "props",
                                                     "prop", "hcl",  "tfvars", "dotenv", "env", "ini"};
  auto usable = [](const std::string& path) {
    platform::FileKind kind = platform::KindOf(path);
    return kind != platform::FileKind::Missing && kind != platform::FileKind::Directory;
  };
  for (const std::string& dir : dirs) {
    for (std::string_view ext : kExtensions) {
      std::string path = platform::JoinPath({dir, "config." + std::string(ext)});
      if (usable(path)) return path;
    }
    std::string bare = platform::JoinPath({dir, "config"});
    if (usable(bare)) return bare;
  }
  return std::nullopt;
}

// The file's settings; an empty mapping, after the warning, when there is no usable file.
ValueMap readConfigFile(std::string_view configDir) {
  // There is one attempt: when the file found cannot be read or parsed, no further candidate is
  // tried. A missing, an unreadable and an unacceptable file all end in the same warning and an
  // empty mapping.
  if (auto path = findConfigFile(searchDirs(configDir))) {
    if (auto content = platform::ReadFile(*path)) {
      if (auto doc = parseDocument(*content)) return std::move(*doc);
    }
  }
  std::cout << "[WARN] keine config.yml gefunden; verwende Defaults\n" << std::flush;
  return {};
}

// ---------------------------------------------------------------------------
// Defaults, environment and file merged into one settings tree.

std::map<std::string, Value> defaultSettings() {
  // Reads the values from a default-constructed Config, so they are stated in one place. The keys
  // must match the names decodeConfig looks up. A key listed here can be set through its
  // environment variable even when the file omits it; others, such as the paths and instances,
  // have that only when the file mentions them.
  const Config d;
  std::map<std::string, Value> m;
  m["server.host"] = text(d.Server.Host);
  m["server.port"] = Value{d.Server.Port};
  m["file.chunk_size"] = Value{d.File.ChunkSize};
  m["watcher.debounce_seconds"] = Value{d.Watcher.DebounceSeconds};
  m["security.max_upload_size"] = Value{d.Security.MaxUploadSize};
  m["security.admin_token"] = text(d.Security.AdminToken);
  m["security.admin_local_only"] = Value{d.Security.AdminLocalOnly};
  m["routing.default_instance"] = text(d.Routing.DefaultInstance);
  m["limits.max_header_bytes"] = Value{d.Limits.MaxHeaderBytes};
  m["limits.max_connections"] = Value{d.Limits.MaxConnections};
  m["limits.max_json_body_bytes"] = Value{d.Limits.MaxJSONBodyBytes};
  m["limits.max_form_body_bytes"] = Value{d.Limits.MaxFormBodyBytes};
  m["limits.header_timeout_seconds"] = Value{d.Limits.HeaderTimeoutSeconds};
  m["limits.body_idle_timeout_seconds"] = Value{d.Limits.BodyIdleTimeoutSeconds};
  m["limits.send_idle_timeout_seconds"] = Value{d.Limits.SendIdleTimeoutSeconds};
  m["limits.keepalive_timeout_seconds"] = Value{d.Limits.KeepaliveTimeoutSeconds};
  m["limits.max_clients"] = Value{d.Limits.MaxClients};
  m["limits.max_client_record_bytes"] = Value{d.Limits.MaxClientRecordBytes};
  m["logging.access_log"] = text(d.Logging.AccessLog);
  m["delta.enabled"] = Value{d.Delta.Enabled};
  m["delta.min_file_size"] = Value{d.Delta.MinFileSize};
  m["delta.min_chunk_size"] = Value{d.Delta.MinChunkSize};
  m["delta.avg_chunk_size"] = Value{d.Delta.AvgChunkSize};
  m["delta.max_chunk_size"] = Value{d.Delta.MaxChunkSize};
  return m;
}

// Every leaf of nested mappings under its dot-joined key; a list is a leaf.
void flatten(const ValueMap& m, const std::string& prefix, std::map<std::string, Value>& out) {
  // An empty nested mapping contributes nothing. emplace keeps the first value when two spellings
  // give the same key, such as a literal "server.port" and a port inside server.
  for (const auto& [k, v] : m) {
    std::string key = prefix.empty() ? k : prefix + "." + k;
    if (auto* nested = std::get_if<ValueMap>(&v.v)) {
      flatten(*nested, key, out);
    } else {
      out.emplace(std::move(key), v);
    }
  }
}

// "server.port" becomes SERVER_PORT, with no prefix that would set the program's variables apart
// from others.
std::string envName(std::string_view key) {
  std::string name(key);
  std::replace(name.begin(), name.end(), '.', '_');
  return ToUpper(name);
}

size_t depthOf(std::string_view key) { return static_cast<size_t>(std::count(key.begin(), key.end(), '.')); }

// Places `value` at the dotted `key`. A leaf already set on the way (a
// shallower key) hides the deeper one, so "server: 5" is not silently mixed
// with the defaults of server.host and server.port.
void insertAt(ValueMap& root, std::string_view key, Value value) {
  // Walks one segment per round and creates the mappings it lacks. For "server.port" it finds or
  // adds "server", steps into it and adds "port" there. A key that already has a value keeps it.
  ValueMap* cur = &root;
  for (;;) {
    const size_t dot = key.find('.');
    const std::string_view seg = key.substr(0, dot);
    Value* existing = findKey(*cur, seg);
    if (dot == std::string_view::npos) {
      if (!existing) cur->emplace_back(std::string(seg), std::move(value));
      return;
    }
    if (!existing) {
      cur->emplace_back(std::string(seg), Value{ValueMap{}});
      // Fetched again after the insertion, because the earlier lookup found nothing and the new
      // entry is the last one.
      existing = &cur->back().second;
    }
    cur = std::get_if<ValueMap>(&existing->v);
    if (!cur) return;
    key.remove_prefix(dot + 1);
  }
}

// For every key that has a default or occurs in the file: its environment
// variable when set and non-empty, else the file's value, else the default.
ValueMap mergeSettings(const ValueMap& file) {
  std::map<std::string, Value> fileLeaves;
  flatten(file, "", fileLeaves);
  const std::map<std::string, Value> defaults = defaultSettings();

  std::set<std::string> keys;
  for (const auto& [k, v] : fileLeaves) keys.insert(k);
  for (const auto& [k, v] : defaults) keys.insert(k);

  std::vector<std::pair<std::string, Value>> chosen;
  for (const std::string& key : keys) {
    // An empty variable counts as unset, so the environment cannot blank a setting. The value
    // stays text here; the decoders turn "8080" into a number later.
    if (auto env = platform::GetEnv(envName(key)); env && !env->empty()) {
      chosen.emplace_back(key, text(*env));
    } else if (auto f = fileLeaves.find(key); f != fileLeaves.end() && !isNull(f->second)) {
      chosen.emplace_back(key, f->second);
    } else if (auto d = defaults.find(key); d != defaults.end()) {
      chosen.emplace_back(key, d->second);
    }
  }
  // insertAt relies on shallower keys arriving first. With "server: 5" in the file, "server" (no
  // dot) goes in before "server.host" (one dot), which is then dropped, and decoding reports that
  // server is not a map.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const auto& a, const auto& b) { return depthOf(a.first) < depthOf(b.first); });
  ValueMap root;
  for (auto& [key, value] : chosen) insertAt(root, key, std::move(value));
  return root;
}

// ---------------------------------------------------------------------------
// Decoding into Config, with text accepted for every scalar type.

using Errors = std::vector<std::string>;

// Builds the names used in error messages. Together with indexed it gives forms such as
// "instances[0].paths.sync_root"; top-level fields have no parent and no leading dot.
std::string child(const std::string& parent, std::string_view field) {
  return parent.empty() ? std::string(field) : parent + "." + std::string(field);
}

std::string indexed(const std::string& parent, size_t i) { return parent + "[" + std::to_string(i) + "]"; }

std::string unconvertible(const std::string& name, std::string_view want, const Value& v) {
  return "'" + name + "' expected type '" + std::string(want) + "', got unconvertible type '" +
         std::string(kindName(v)) + "'";
}

// The entry for `field`: its exact key, else the first key equal to it without regard to case.
const Value* lookupField(const ValueMap& m, std::string_view field) {
  // The exact pass comes first, so in a list item with both "ID" and "id" the second is used,
  // whatever their order.
  for (const auto& [k, v] : m) {
    if (k == field) return &v;
  }
  for (const auto& [k, v] : m) {
    if (EqualFold(k, field)) return &v;
  }
  return nullptr;
}

// A null value leaves the field as it is.
void decodeInt(const std::string& name, const Value& in, int64_t& out, Errors& errs) {
  // A failure adds to `errs` and leaves `out` as it was, so decoding can go on. An unquoted 1.9
  // arrives as a double and becomes 1, while the text "1.9", as from the environment, is a parse
  // error.
  if (isNull(in)) return;
  if (auto* i = std::get_if<int64_t>(&in.v)) {
    out = *i;
  } else if (auto* u = std::get_if<uint64_t>(&in.v)) {
    out = static_cast<int64_t>(*u);
  } else if (auto* f = std::get_if<double>(&in.v)) {
    out = truncateToInt(*f);
  } else if (auto* b = std::get_if<bool>(&in.v)) {
    out = *b ? 1 : 0;
  } else if (auto* s = std::get_if<std::string>(&in.v)) {
    // Empty text counts as 0. Other text may carry a base prefix: "0x10" gives 16 and "010" gives
    // 8.
    const std::string_view str = s->empty() ? std::string_view("0") : std::string_view(*s);
    if (auto n = parseIntAutoBase(str)) {
      out = *n;
    } else {
      errs.push_back("cannot parse '" + name + "' as int: " + numErrorText("ParseInt", str, n.error()));
    }
  } else {
    errs.push_back(unconvertible(name, "int64", in));
  }
}

void decodeBool(const std::string& name, const Value& in, bool& out, Errors& errs) {
  if (isNull(in)) return;
  if (auto* b = std::get_if<bool>(&in.v)) {
    out = *b;
  } else if (auto* i = std::get_if<int64_t>(&in.v)) {
    out = *i != 0;
  } else if (auto* u = std::get_if<uint64_t>(&in.v)) {
    out = *u != 0;
  } else if (auto* f = std::get_if<double>(&in.v)) {
    out = *f != 0;
  } else if (auto* s = std::get_if<std::string>(&in.v)) {
    // Text must be one of the listed words, so "2" is an error although the number 2 is true.
    if (auto word = parseBoolWord(*s)) {
      out = *word;
    } else if (s->empty()) {
      out = false;
    } else {
      errs.push_back("cannot parse '" + name + "' as bool: " + numErrorText("ParseBool", *s, NumError::Syntax));
    }
  } else {
    errs.push_back(unconvertible(name, "bool", in));
  }
}

void decodeString(const std::string& name, const Value& in, std::string& out, Errors& errs) {
  if (isNull(in)) return;
  if (auto* s = std::get_if<std::string>(&in.v)) {
    out = *s;
  } else if (auto* b = std::get_if<bool>(&in.v)) {
    // Unquoted values were typed before they got here, so their original spelling is lost: true
    // becomes "1", and 0123, read as octal, becomes "83". Quoting the value in the file keeps it
    // as written.
    out = *b ? "1" : "0";
  } else if (auto* i = std::get_if<int64_t>(&in.v)) {
    out = std::to_string(*i);
  } else if (auto* u = std::get_if<uint64_t>(&in.v)) {
    out = std::to_string(*u);
  } else if (auto* f = std::get_if<double>(&in.v)) {
    out = formatFloatPlain(*f);
  } else {
    errs.push_back(unconvertible(name, "string", in));
  }
}

// The elements of a list setting: a list as is; a text split at every comma
// (the empty text gives none); an empty mapping gives none; any other single
// value is a list of one.
ValueList listElements(const Value& in) {
  if (auto* list = std::get_if<ValueList>(&in.v)) return *list;
  if (auto* s = std::get_if<std::string>(&in.v)) {
    ValueList parts;
    if (s->empty()) return parts;
    // Empty parts are kept and blanks are not trimmed: "a,,b" gives three elements and "a," gives
    // two. For the last part comma is npos, and substr cuts the resulting huge length at the end
    // of the text.
    size_t start = 0;
    for (;;) {
      const size_t comma = s->find(',', start);
      parts.push_back(text(s->substr(start, comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return parts;
  }
  if (auto* m = std::get_if<ValueMap>(&in.v); m && m->empty()) return {};
  // This also lets a single record stand for a list: instances written as one non-empty mapping
  // decodes as one instance.
  return {in};
}

void decodeStringList(const std::string& name, const Value& in, std::vector<std::string>& out, Errors& errs) {
  if (isNull(in)) return;
  // Replaces what `out` held. The slots are created first, so an item that is null or fails to
  // decode leaves an empty string and the others keep their positions.
  const ValueList items = listElements(in);
  out.assign(items.size(), std::string());
  for (size_t i = 0; i < items.size(); ++i) decodeString(indexed(name, i), items[i], out[i], errs);
}

// Calls `fields` with the mapping of a record; anything but a mapping is a failure.
template <class F>
void decodeRecord(const std::string& name, const Value& in, Errors& errs, F&& fields) {
  // A null record is skipped like an absent one, which leaves its fields at the values they had.
  if (isNull(in)) return;
  const auto* m = std::get_if<ValueMap>(&in.v);
  if (!m) {
    errs.push_back("'" + name + "' expected a map, got '" + std::string(kindName(in)) + "'");
    return;
  }
  fields(*m);
}

// Decodes the entry for `field` of `m`, when there is one, with `decode`.
template <class T, class D>
void field(const ValueMap& m, const std::string& parent, std::string_view key, T& out, Errors& errs, D decode) {
  // An absent key never touches `out`, so a field keeps its initial value. `decode` is a decoder
  // for one value or for a whole record; records nest by passing the extended name down.
  if (const Value* v = lookupField(m, key)) decode(child(parent, key), *v, out, errs);
}

void decodePaths(const std::string& name, const Value& in, PathsConfig& p, Errors& errs) {
  decodeRecord(name, in, errs, [&](const ValueMap& m) {
    field(m, name, "sync_root", p.SyncRoot, errs, decodeString);
    field(m, name, "json_output_dir", p.JSONOutputDir, errs, decodeString);
    field(m, name, "logs_dir", p.LogsDir, errs, decodeString);
  });
}

void decodeInstance(const std::string& name, const Value& in, InstanceConfig& inst, Errors& errs) {
  decodeRecord(name, in, errs, [&](const ValueMap& m) {
    field(m, name, "id", inst.ID, errs, decodeString);
    field(m, name, "hosts", inst.Hosts, errs, decodeStringList);
    field(m, name, "paths", inst.Paths, errs, decodePaths);
  });
}

void decodeInstances(const std::string& name, const Value& in, std::vector<InstanceConfig>& out, Errors& errs) {
  if (isNull(in)) return;
  const ValueList items = listElements(in);
  // Each record starts from a default InstanceConfig, so nothing carries over from a previous list
  // or between items.
  out.assign(items.size(), InstanceConfig{});
  for (size_t i = 0; i < items.size(); ++i) decodeInstance(indexed(name, i), items[i], out[i], errs);
}

// Looks up known names and ignores the rest, so a misspelt key is not reported. An error in one
// section does not stop the others, which lets the report cover the whole configuration. A new
// setting needs its line here and, to have a default in the merge, one in defaultSettings.
void decodeConfig(const ValueMap& root, Config& cfg, Errors& errs) {
  const std::string top;
  field(root, top, "paths", cfg.Paths, errs, decodePaths);
  field(root, top, "server", cfg.Server, errs, [](const std::string& name, const Value& in, ServerConfig& s, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) {
      field(m, name, "host", s.Host, e, decodeString);
      field(m, name, "port", s.Port, e, decodeInt);
    });
  });
  field(root, top, "file", cfg.File, errs, [](const std::string& name, const Value& in, FileConfig& f, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) { field(m, name, "chunk_size", f.ChunkSize, e, decodeInt); });
  });
  field(root, top, "watcher", cfg.Watcher, errs, [](const std::string& name, const Value& in, WatcherConfig& w, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) { field(m, name, "debounce_seconds", w.DebounceSeconds, e, decodeInt); });
  });
  field(root, top, "security", cfg.Security, errs, [](const std::string& name, const Value& in, SecurityConfig& s, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) {
      field(m, name, "max_upload_size", s.MaxUploadSize, e, decodeInt);
      field(m, name, "admin_token", s.AdminToken, e, decodeString);
      field(m, name, "admin_local_only", s.AdminLocalOnly, e, decodeBool);
    });
  });
  field(root, top, "delta", cfg.Delta, errs, [](const std::string& name, const Value& in, DeltaConfig& d, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) {
      field(m, name, "enabled", d.Enabled, e, decodeBool);
      field(m, name, "min_file_size", d.MinFileSize, e, decodeInt);
      field(m, name, "min_chunk_size", d.MinChunkSize, e, decodeInt);
      field(m, name, "avg_chunk_size", d.AvgChunkSize, e, decodeInt);
      field(m, name, "max_chunk_size", d.MaxChunkSize, e, decodeInt);
    });
  });
  field(root, top, "routing", cfg.Routing, errs, [](const std::string& name, const Value& in, RoutingConfig& r, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) { field(m, name, "default_instance", r.DefaultInstance, e, decodeString); });
  });
  field(root, top, "limits", cfg.Limits, errs, [](const std::string& name, const Value& in, LimitsConfig& l, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) {
      field(m, name, "max_header_bytes", l.MaxHeaderBytes, e, decodeInt);
      field(m, name, "max_connections", l.MaxConnections, e, decodeInt);
      field(m, name, "max_json_body_bytes", l.MaxJSONBodyBytes, e, decodeInt);
      field(m, name, "max_form_body_bytes", l.MaxFormBodyBytes, e, decodeInt);
      field(m, name, "header_timeout_seconds", l.HeaderTimeoutSeconds, e, decodeInt);
      field(m, name, "body_idle_timeout_seconds", l.BodyIdleTimeoutSeconds, e, decodeInt);
      field(m, name, "send_idle_timeout_seconds", l.SendIdleTimeoutSeconds, e, decodeInt);
      field(m, name, "keepalive_timeout_seconds", l.KeepaliveTimeoutSeconds, e, decodeInt);
      field(m, name, "max_clients", l.MaxClients, e, decodeInt);
      field(m, name, "max_client_record_bytes", l.MaxClientRecordBytes, e, decodeInt);
    });
  });
  field(root, top, "logging", cfg.Logging, errs, [](const std::string& name, const Value& in, LoggingConfig& l, Errors& e) {
    decodeRecord(name, in, e, [&](const ValueMap& m) { field(m, name, "access_log", l.AccessLog, e, decodeString); });
  });
  field(root, top, "instances", cfg.Instances, errs, decodeInstances);
}

// Sorting makes the text independent of the order in which fields are decoded. The list is taken
// by value because it is prefixed and sorted in place.
std::string decodeReport(Errors errs) {
  for (std::string& e : errs) e = "* " + e;
  std::sort(errs.begin(), errs.end());
  std::string out = std::to_string(errs.size()) + " error(s) decoding:\n\n";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += errs[i];
  }
  return out;
}

}  // namespace

// Fails only on decoding errors, and then returns no partly filled Config; without a usable file
// it succeeds with defaults and environment values.
std::expected<Config, std::string> LoadConfig(std::string_view configDir) {
  const ValueMap settings = mergeSettings(readConfigFile(configDir));
  Config cfg;
  Errors errs;
  decodeConfig(settings, cfg, errs);
  if (!errs.empty()) return std::unexpected(decodeReport(std::move(errs)));
  // Covers the paths of the instances; cfg.Paths stays as decoded. Empty members are skipped and
  // remain empty, which BuildInstanceConfigs later takes as a request for the default directory.
  for (InstanceConfig& inst : cfg.Instances) normalizePaths(inst.Paths);
  return cfg;
}

// An absolute logs_dir is kept exactly as written, unclean elements included;
// the other members, and relative logs dirs, are made absolute and cleaned.
void normalizePaths(PathsConfig& p) {
  // A path that cannot be made absolute becomes empty. BuildInstanceConfigs tests for that after
  // its own call and returns an error.
  auto makeAbs = [](std::string& path) { path = platform::AbsPath(path).value_or(""); };
  if (!p.SyncRoot.empty()) makeAbs(p.SyncRoot);
  if (!p.JSONOutputDir.empty()) makeAbs(p.JSONOutputDir);
  if (!p.LogsDir.empty() && !platform::IsAbsPath(p.LogsDir)) makeAbs(p.LogsDir);
}

std::string detectBaseDir() {
  // For an executable at /opt/app/bin/server the result is /opt/app; outside a bin directory it is
  // the executable's own directory. Symbolic links are resolved first, so a link placed elsewhere
  // still leads to the real location, and when that fails the unresolved path is used.
  if (auto exe = platform::ExecutablePath(); exe && !TrimSpace(*exe).empty()) {
    std::string path = *exe;
    if (auto real = platform::ResolveSymlinks(path); real && !real->empty()) path = *real;
    const std::string dir = platform::DirName(path);
    if (EqualFold(platform::BaseName(dir), "bin")) return platform::DirName(dir);
    return dir;
  }
  // Reached when the executable's path is unknown or blank. The last resort is ".", which is
  // relative; normalizePaths makes the directories built on it absolute.
  auto wd = platform::WorkingDir();
  if (!wd || TrimSpace(*wd).empty()) return ".";
  return platform::CleanPath(*wd);
}

std::string canonicalHost(std::string_view host) {
  std::string h = ToLower(TrimSpace(host));
  if (h.size() >= 7 && h.starts_with("http://")) h.erase(0, 7);
  if (h.size() >= 8 && h.starts_with("https://")) h.erase(0, 8);
  // The path can only be cut once the scheme with its own slashes is gone, and it has to go before
  // the port step, since a colon in the path would otherwise be taken for the port separator.
  if (size_t slash = h.find('/'); slash != std::string::npos) h.resize(slash);
  h = std::string(TrimSpace(h));
  // Only an unbracketed host loses its port; "[::1]:9813" stays whole.
  if (h.find(':') != std::string::npos && h.find(']') == std::string::npos) h.resize(h.rfind(':'));
  return std::string(TrimSpace(h));
}

// The id is the host's first label, so "alpha.lan" and "alpha.net" both give "alpha". A host
// without a dot is its own id, and one that begins with a dot gives an empty id, which
// BuildInstanceConfigs refuses.
std::string deriveInstanceID(std::string_view host) {
  const std::string h = canonicalHost(host);
  if (h.empty()) return "";
  return std::string(TrimSpace(std::string_view(h).substr(0, h.find('.'))));
}

// Composes names and nothing more: host "alpha.lan" gets baseDir/instances/alpha.lan with
// sync_root, sync_json and logs below it. The host is used as given, so the caller passes the
// canonical form.
PathsConfig buildAutoInstancePaths(std::string_view baseDir, std::string_view host) {
  const std::string dir = platform::JoinPath({baseDir, "instances", host});
  return PathsConfig{
      .SyncRoot = platform::JoinPath({dir, "sync_root"}),
      .JSONOutputDir = platform::JoinPath({dir, "sync_json"}),
      .LogsDir = platform::JoinPath({dir, "logs"}),
  };
}

// Works on copies and stops at the first problem, so a caller gets either the complete set or one
// error. The results are keyed by the derived id.
std::expected<Config::BuiltInstances, std::string> Config::BuildInstanceConfigs() const {
  const std::string baseDir = detectBaseDir();
  BuiltInstances out;
  out.defaultID = std::string(TrimSpace(Routing.DefaultInstance));
  if (Instances.empty()) return std::unexpected("no instances configured");

  for (const InstanceConfig& configured : Instances) {
    InstanceConfig inst = configured;
    // Rebuilt in canonical form without blanks and repeats. The configured order is kept because
    // the first remaining host decides the id and the default directories.
    inst.Hosts.clear();
    for (const std::string& raw : configured.Hosts) {
      std::string h = canonicalHost(raw);
      if (h.empty() || std::find(inst.Hosts.begin(), inst.Hosts.end(), h) != inst.Hosts.end()) continue;
      inst.Hosts.push_back(std::move(h));
    }
    if (inst.Hosts.empty()) return std::unexpected("at least one host is required");

    const std::string& first = inst.Hosts.front();
    const std::string id = deriveInstanceID(first);
    if (id.empty()) return std::unexpected("instance host " + GoQuote(first) + ": could not derive id");
    // A configured id can confirm the derived one but not replace it. The comparison is
    // case-sensitive and the derived id is lower-case, so "Alpha" is refused for the host
    // "alpha.lan".
    const std::string_view wanted = TrimSpace(configured.ID);
    if (!wanted.empty() && wanted != id) {
      return std::unexpected("instance host " + GoQuote(first) + " derives id " + GoQuote(id) +
                             ", but configured id is " + GoQuote(wanted));
    }
    if (out.instances.contains(id)) return std::unexpected("duplicate instance id derived from hosts: " + id);

    inst.ID = id;
    // The directories are named after the host, not the id, so two hosts that
    // share an id prefix never share default directories.
    const PathsConfig defaults = buildAutoInstancePaths(baseDir, first);
    // Each directory is defaulted on its own, so an instance may set one and leave the others out.
    // A value of blanks counts as not set.
    if (TrimSpace(inst.Paths.SyncRoot).empty()) inst.Paths.SyncRoot = defaults.SyncRoot;
    if (TrimSpace(inst.Paths.JSONOutputDir).empty()) inst.Paths.JSONOutputDir = defaults.JSONOutputDir;
    if (TrimSpace(inst.Paths.LogsDir).empty()) inst.Paths.LogsDir = defaults.LogsDir;
    // Runs after the defaults are filled in, since those may rest on a relative base directory.
    normalizePaths(inst.Paths);

    // The members were filled just above, so one that is blank now is a path normalizePaths could
    // not make absolute.
    if (TrimSpace(inst.Paths.SyncRoot).empty()) return std::unexpected("instance " + id + ": sync_root could not be resolved");
    if (TrimSpace(inst.Paths.JSONOutputDir).empty()) {
      return std::unexpected("instance " + id + ": json_output_dir could not be resolved");
    }
    if (TrimSpace(inst.Paths.LogsDir).empty()) return std::unexpected("instance " + id + ": logs_dir could not be resolved");
    // `first` refers into inst.Hosts and must not be used after this move.
    out.instances.emplace(id, std::move(inst));
  }

  // Can only be checked once the ids of all instances are known. An empty default is allowed and
  // is returned as empty.
  if (!out.defaultID.empty() && !out.instances.contains(out.defaultID)) {
    return std::unexpected("routing.default_instance " + GoQuote(out.defaultID) + " does not match any instance id");
  }
  return out;
}

}  // namespace syncsrv
