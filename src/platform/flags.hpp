// Command-line options in the conventional single-dash style: "-name",
// "--name", "-name=value" or "-name value"; boolean options take no separate
// value. Parsing stops at the first non-option argument or after "--".
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct FlagSpec {
  std::string name;
  bool isBool = false;
  std::string usage;
  std::string defaultValue;  // text form; "" / "false" count as no default to show
};

struct ParsedFlags {
  std::map<std::string, std::string> values;  // every flag, defaults filled in
  std::vector<std::string> rest;              // arguments after the options
  bool helpRequested = false;                 // -h / -help given
};

// Parses `args` (without the program name). The error text is the line to print
// before the usage ("flag provided but not defined: -x").
[[nodiscard]] std::expected<ParsedFlags, std::string> ParseFlags(const std::vector<FlagSpec>& flagDefs,
                                                                  const std::vector<std::string>& args);

// "Usage of <program>:" and one entry per flag, sorted by name.
[[nodiscard]] std::string FlagUsage(std::string_view program, std::vector<FlagSpec> flagDefs);

// The boolean words options accept: 1 t T TRUE true True, 0 f F FALSE false False.
[[nodiscard]] std::expected<bool, std::string> ParseBoolWord(std::string_view s);

}  // namespace platform
