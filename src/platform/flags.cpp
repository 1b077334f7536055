/*
 * Parses command-line arguments against a list of flag definitions and renders the matching usage
 * text. ParseFlags first fills the value map with defaults, then walks the arguments, overwriting
 * entries until an argument is not an option, and copies what is left into the rest list. Values
 * stay text throughout: ParseBoolWord only normalises boolean spellings to "true" or "false".
 * Failures come back as message strings.
 */
#include "platform/flags.hpp"

#include <algorithm>

namespace platform {

std::expected<bool, std::string> ParseBoolWord(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::unexpected(std::string("parse error"));
}

std::expected<ParsedFlags, std::string> ParseFlags(const std::vector<FlagSpec>& flagDefs,
                                                    const std::vector<std::string>& args) {
  ParsedFlags out;
  for (const auto& s : flagDefs) out.values[s.name] = s.isBool && s.defaultValue.empty() ? "false" : s.defaultValue;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or an empty argument is too short to be an option, so it ends parsing and lands
    // in the rest list.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return std::unexpected("bad flag syntax: " + std::string(arg));
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits: "-a=b=c" gives name "a" and value "b=c", while "-a=" counts as an
    // explicit empty value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto def = std::find_if(flagDefs.begin(), flagDefs.end(), [&](const FlagSpec& s) { return s.name == name; });
    if (def == flagDefs.end()) {
      // Reached only when no definition matches, so a declared "h" or "help" behaves like an
      // ordinary flag.
      if (name == "help" || name == "h") {
        out.helpRequested = true;
        return out;
      }
      return std::unexpected("flag provided but not defined: -" + std::string(name));
    }
    if (def->isBool) {
      if (hasValue) {
        auto b = ParseBoolWord(value);
        if (!b)
          return std::unexpected("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) + ": " + b.error());
        out.values[def->name] = *b ? "true" : "false";
      } else {
        out.values[def->name] = "true";
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return std::unexpected("flag needs an argument: -" + std::string(name));
      // The next argument is consumed whatever it looks like: "-o -v" stores "-v" under "o".
      value = args[++i];
    }
    out.values[def->name] = std::string(value);
  }
  for (; i < args.size(); ++i) out.rest.push_back(args[i]);
  return out;
}

std::string FlagUsage(std::string_view program, std::vector<FlagSpec> flagDefs) {
  // The list was taken by value, so sorting leaves the caller's order alone.
  std::sort(flagDefs.begin(), flagDefs.end(), [](const FlagSpec& a, const FlagSpec& b) { return a.name < b.name; });
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const auto& s : flagDefs) {
    std::string line = "  -" + s.name;
    if (!s.isBool) line += " string";
    // One-letter boolean flags fit on the same line; everything else wraps.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage;
    for (char c : s.usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    line += usage;
    if (!s.isBool && !s.defaultValue.empty()) line += " (default \"" + s.defaultValue + "\")";
    if (s.isBool && s.defaultValue == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

}  // namespace platform
