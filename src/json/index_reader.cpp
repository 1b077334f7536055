/*
 * Reads an index, a JSON list of file records, in a single forward pass over the text without
 * building a document tree. ReadIndex runs one IndexParser, whose methods share a cursor and
 * descend from the top value through list and entry to member. Each step returns false on failure
 * after storing a message, and its callers return at once, so the first error is the one reported.
 * Plain strings come back as views into the text, while decoded ones are stored in the caller's
 * deque.
 */
#include "json/index_reader.hpp"

#include "json/writer.hpp"
#include "platform/hex.hpp"
#include "platform/unicode.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

namespace json {
namespace {

// Reads index file text the way a JSON decoder fills a list of records: any
// valid JSON is accepted syntactically, but the top value must be a list (or
// null) of objects (or nulls), and the four known members must have their types.
// Nothing is copied per entry, so a large previous index costs little to read;
// the views live as long as the text and `kept`.
class IndexParser {
 public:
  IndexParser(std::string_view text, std::deque<std::string>& kept)
      : p_(text.data()), end_(text.data() + text.size()), kept_(kept) {}

  // Entries read before an error are discarded with `out`; the caller gets either the complete
  // list or the message. The message is moved out and the cursor is not reset, so a parser serves
  // for one call.
  std::expected<platform::BigVector<IndexEntryView>, std::string> parse() {
    platform::BigVector<IndexEntryView> out;
    // Index files written here take well over 100 bytes per entry.
    out.reserve(static_cast<size_t>(end_ - p_) / 100 + 1);
    if (!parseTop(out)) return std::unexpected(std::move(err_));
    return out;
  }

 private:
  enum class Field { RelativePath, Size, Mtime, Hash, Unknown };
  static constexpr int kMaxDepth = 10000;

  // The cursor never passes end_. The text need not end in a NUL, so each read through p_ is
  // preceded by a bounds check.
  const char* p_;
  const char* end_;
  std::string err_;
  std::string scratch_;  // decoded text of strings with escapes or non-ASCII
  // Valid just until the next parseString, which a nested skipValue may also call, so it has to be
  // tested right after the string is read.
  bool decoded_ = false;  // the last string read lives in scratch_
  std::deque<std::string>& kept_;  // decoded member values; a deque never moves them

  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  // Describes the character at p_, so callers must leave the cursor on the offending one. At the
  // end of the text the context is dropped and the message speaks of unexpected end instead. Bytes
  // outside printable ASCII are written in hex, which keeps raw control bytes out of the message.
  bool syntaxError(std::string_view context) {
    if (p_ >= end_) return fail("unexpected end of JSON input");
    const unsigned char c = static_cast<unsigned char>(*p_);
    std::string msg = "invalid character '";
    if (c >= 0x20 && c < 0x7F) {
      msg.push_back(static_cast<char>(c));
    } else {
      msg += "\\x";
      msg.push_back(platform::HexDigit(c >> 4));
      msg.push_back(platform::HexDigit(c));
    }
    msg.append("' ").append(context);
    return fail(std::move(msg));
  }
  bool typeError(std::string_view what, std::string_view target) {
    return fail(std::string("cannot unmarshal ").append(what).append(" into ").append(target));
  }

  void skipWs() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }

  // The kind of value that starts at p_, for type errors; empty when none does.
  std::string_view kindHere() const {
    if (p_ >= end_) return {};
    switch (*p_) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "bool";
      case 'n': return "null";
      default: return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) ? "number" : "";
    }
  }

  // Advances one character at a time so that a mismatch is reported where it occurs: "nulx" names
  // 'x', not 'n'.
  bool literal(std::string_view word) {
    for (char c : word) {
      if (p_ >= end_ || *p_ != c) return syntaxError(std::string("in literal ").append(word));
      ++p_;
    }
    return true;
  }

  // A top-level null succeeds with an empty list. Empty or blank text has no kind and ends as a
  // syntax error. After the value just whitespace may follow, so "[] x" fails on 'x'.
  bool parseTop(platform::BigVector<IndexEntryView>& out) {
    skipWs();
    if (at('n')) {
      if (!literal("null")) return false;
    } else if (at('[')) {
      if (!parseList(out)) return false;
    } else {
      const std::string_view kind = kindHere();
      if (kind.empty()) return syntaxError("looking for beginning of value");
      return typeError(kind, "a list of index entries");
    }
    skipWs();
    if (p_ != end_) return syntaxError("after top-level value");
    return true;
  }

  bool parseList(platform::BigVector<IndexEntryView>& out) {
    ++p_;  // [
    skipWs();
    // An empty list is accepted here alone. After a comma the loop demands another value, so
    // "[{},]" fails on the ']'.
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      skipWs();
      if (at('{')) {
        // The entry is filled in place through a reference into `out`. That holds because
        // parseEntry adds nothing to `out`, which might otherwise move the entry.
        if (!parseEntry(out.emplace_back())) return false;
      } else if (at('n')) {
        if (!literal("null")) return false;
        // A null still takes a slot, as an entry with default members, so positions in the result
        // match those in the list.
        out.emplace_back();
      } else {
        const std::string_view kind = kindHere();
        if (kind.empty()) return syntaxError("looking for beginning of value");
        return typeError(kind, "an index entry");
      }
      skipWs();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(']')) {
        ++p_;
        return true;
      }
      return syntaxError("after array element");
    }
  }

  // Exact names are tried over the whole table first, so keys in the usual spelling never reach
  // the case-insensitive comparison. "Hash" falls through to the second loop and still maps to the
  // hash member.
  static Field fieldOf(std::string_view key) {
    static constexpr std::pair<std::string_view, Field> kFields[] = {
        {"relative_path", Field::RelativePath}, {"size", Field::Size}, {"mtime", Field::Mtime}, {"hash", Field::Hash}};
    for (const auto& [name, f] : kFields) {
      if (key == name) return f;
    }
    for (const auto& [name, f] : kFields) {
      if (platform::EqualFold(key, name)) return f;
    }
    return Field::Unknown;
  }

  // Members may come in any order and may be absent, which leaves their defaults. When a key is
  // repeated, the later value overwrites the earlier one, except that a later null changes
  // nothing.
  bool parseEntry(IndexEntryView& e) {
    ++p_;  // {
    skipWs();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      skipWs();
      if (!at('"')) return syntaxError("looking for beginning of object key string");
      std::string_view key;
      if (!parseString(key)) return false;
      // The key is turned into a Field before the value is read, because `key` may be a view of
      // scratch_, which the value's own string would overwrite.
      const Field field = fieldOf(key);
      skipWs();
      if (!at(':')) return syntaxError("after object key");
      ++p_;
      skipWs();
      if (!parseMember(field, e)) return false;
      skipWs();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        return true;
      }
      return syntaxError("after object key:value pair");
    }
  }

  // A null leaves the member as it is, like a decoder filling a record.
  bool parseMember(Field field, IndexEntryView& e) {
    // Unknown members are skipped but still checked, so malformed JSON inside one fails the whole
    // read.
    if (field == Field::Unknown) return skipValue(0);
    if (at('n')) return literal("null");
    switch (field) {
      case Field::RelativePath:
      case Field::Hash: {
        if (!at('"')) return wrongType(field);
        std::string_view s;
        if (!parseString(s)) return false;
        // A decoded string sits in scratch_, which the next decoded string reuses, so it is copied
        // to kept_ and the view is pointed at that copy. Undecoded views already point into the
        // text and need no copy.
        if (decoded_) s = kept_.emplace_back(s);
        (field == Field::Hash ? e.Hash : e.RelativePath) = s;
        return true;
      }
      case Field::Size: {
        std::string_view num;
        bool integral = false;
        if (!at('-') && !(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return wrongType(field);
        if (!scanNumber(num, integral)) return false;
        const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), e.Size);
        // The number has to be written as a plain integer: 12 passes, while 12.0 and 1e3 are
        // refused although their values are whole. A value too large for the member is refused
        // through ec.
        if (!integral || ec != std::errc() || ptr != num.data() + num.size()) {
          return typeError(std::string("number ").append(num), "field size of type int64");
        }
        return true;
      }
      case Field::Mtime: {
        std::string_view num;
        bool integral = false;
        if (!at('-') && !(p_ < end_ && *p_ >= '0' && *p_ <= '9')) return wrongType(field);
        if (!scanNumber(num, integral)) return false;
        const auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), e.Mtime);
        // Fractions and exponents are fine here, so `integral` is ignored. A number beyond the
        // type's range, such as 1e999, is an error rather than infinity.
        if (ec != std::errc() || ptr != num.data() + num.size()) {
          return typeError(std::string("number ").append(num), "field mtime of type float64");
        }
        return true;
      }
      case Field::Unknown: break;
    }
    return false;
  }

  bool wrongType(Field field) {
    const std::string_view kind = kindHere();
    if (kind.empty()) return syntaxError("looking for beginning of value");
    // Skip first so that a syntax error further on is the one reported.
    const char* start = p_;
    // For "size": [1,} the skip fails on '}', and that syntax error is returned instead of the
    // type error for the array.
    if (!skipValue(0)) return false;
    p_ = start;
    switch (field) {
      case Field::RelativePath: return typeError(kind, "field relative_path of type string");
      case Field::Hash: return typeError(kind, "field hash of type string");
      case Field::Size: return typeError(kind, "field size of type int64");
      default: return typeError(kind, "field mtime of type float64");
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scanNumber(std::string_view& out, bool& integral) {
    const char* start = p_;
    auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    integral = true;
    if (at('-')) ++p_;
    // A leading zero ends the integer part. For 01 the scan stops after 0 and succeeds, and the
    // caller then rejects the 1 as an unexpected character.
    if (at('0')) {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return syntaxError("in numeric literal");
    }
    if (at('.')) {
      integral = false;
      ++p_;
      if (!digit()) return syntaxError("after decimal point in numeric literal");
      while (digit()) ++p_;
    }
    if (at('e') || at('E')) {
      integral = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digit()) return syntaxError("in exponent of numeric literal");
      while (digit()) ++p_;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // Four hex digits after "\u" at p_; -1 when they are not there.
  int32_t readU4(const char* q) const {
    // The length test comes first, so q may equal end_; that happens when the first half of a
    // possible surrogate pair ends the text.
    if (end_ - q < 6 || q[0] != '\\' || q[1] != 'u') return -1;
    int32_t v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = platform::HexValue(q[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // The string at p_ (opening quote), decoded; invalid UTF-8 and unpaired
  // surrogates read as U+FFFD. The view lives until the next call.
  bool parseString(std::string_view& out) {
    // Works in two stages: a scan that yields a view if it reaches the closing quote, and a
    // decoding loop that takes over at the first escape, non-ASCII byte or control character.
    ++p_;  // "
    const char* start = p_;
    // Plain ASCII without escapes, the usual case: a view into the text.
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    if (at('"')) {
      out = std::string_view(start, static_cast<size_t>(p_ - start));
      decoded_ = false;
      ++p_;
      return true;
    }
    decoded_ = true;
    // The plain part already scanned is copied over, so decoding goes on from p_ without starting
    // again. If the text ended during the scan, the loop below does not run and the end-of-input
    // error follows.
    scratch_.assign(start, p_);
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = scratch_;
        return true;
      }
      if (c < 0x20) return syntaxError("in string literal");
      if (c >= 0x80) {
        const size_t len = Utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (len == 0) {
          platform::AppendRune(scratch_, platform::kRuneError);
          // Just one byte is consumed, so decoding resumes at the very next byte and a valid
          // character after a bad byte survives.
          ++p_;
        } else {
          scratch_.append(p_, len);
          p_ += len;
        }
        continue;
      }
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return fail("unexpected end of JSON input");
      const char esc = p_[1];
      switch (esc) {
        case '"': case '\\': case '/': scratch_.push_back(esc); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          int32_t r = readU4(p_);
          if (r < 0) {
            p_ += 2;
            while (p_ < end_ && platform::HexValue(*p_) >= 0) ++p_;
            return syntaxError("in \\u hexadecimal character escape");
          }
          if (r >= 0xD800 && r < 0xE000) {
            // Six characters were just matched at p_, so p_ + 6 is at most end_.
            const int32_t low = readU4(p_ + 6);
            if (r < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
              platform::AppendRune(scratch_, static_cast<char32_t>(0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00)));
              p_ += 12;
              continue;
            }
            // Covers a low half on its own and a high half without a low one after it. Just this
            // escape is consumed, so whatever follows is decoded in its own right.
            r = static_cast<int32_t>(platform::kRuneError);
          }
          platform::AppendRune(scratch_, static_cast<char32_t>(r));
          p_ += 6;
          continue;
        }
        default:
          // Steps over the backslash so that the message names the character after it, 'q' for
          // "\q".
          ++p_;
          return syntaxError("in string escape code");
      }
      p_ += 2;
    }
    return fail("unexpected end of JSON input");
  }

  // Checks one value of any kind and discards it, leaving p_ just past it. Strings go through
  // parseString and so overwrite scratch_ and decoded_.
  bool skipValue(int depth) {
    // Each nested array or object is a further recursive call, so the limit bounds stack use. The
    // outermost value has depth 0; a value at depth 10001 is refused.
    if (depth > kMaxDepth) return fail("exceeded max depth");
    skipWs();
    if (p_ >= end_) return fail("unexpected end of JSON input");
    switch (*p_) {
      case '{': {
        ++p_;
        skipWs();
        if (at('}')) {
          ++p_;
          return true;
        }
        for (;;) {
          skipWs();
          if (!at('"')) return syntaxError("looking for beginning of object key string");
          std::string_view key;
          if (!parseString(key)) return false;
          skipWs();
          if (!at(':')) return syntaxError("after object key");
          ++p_;
          if (!skipValue(depth + 1)) return false;
          skipWs();
          if (at(',')) {
            ++p_;
            continue;
          }
          if (at('}')) {
            ++p_;
            return true;
          }
          return syntaxError("after object key:value pair");
        }
      }
      case '[': {
        ++p_;
        skipWs();
        if (at(']')) {
          ++p_;
          return true;
        }
        for (;;) {
          if (!skipValue(depth + 1)) return false;
          skipWs();
          if (at(',')) {
            ++p_;
            continue;
          }
          if (at(']')) {
            ++p_;
            return true;
          }
          return syntaxError("after array element");
        }
      }
      case '"': {
        std::string_view s;
        return parseString(s);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        std::string_view num;
        bool integral = false;
        if (*p_ != '-' && !(*p_ >= '0' && *p_ <= '9')) return syntaxError("looking for beginning of value");
        return scanNumber(num, integral);
      }
    }
  }
};

}  // namespace

// Decoded strings are appended to `kept` without clearing it, and those added before a failure
// stay there.
std::expected<platform::BigVector<IndexEntryView>, std::string> ReadIndex(std::string_view text,
                                                                         std::deque<std::string>& kept) {
  return IndexParser(text, kept).parse();
}

}  // namespace json
