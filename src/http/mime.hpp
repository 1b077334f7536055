// Media types of files: by extension (a built-in table of common web types,
// then the host's mime.types) and by content (WHATWG MIME sniffing).
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace http {

// The type for a file extension such as ".png" (dot included), tried as given
// and then in lower case; "" when neither the built-in table nor the host's
// mime.types knows it. Text types carry "; charset=utf-8".
[[nodiscard]] std::string TypeByExtension(std::string_view ext);

// The extension of a file name: from the last "." of its last "/"-separated
// element, "" when that element has none.
[[nodiscard]] std::string_view FileExtension(std::string_view name);

// The extension-to-type map of a mime.types text ("type ext ext ..." lines,
// "#" comments); keys are ".ext" in lower case, later lines win.
[[nodiscard]] std::map<std::string, std::string, std::less<>> ParseMimeTypes(std::string_view text);

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The type that the WHATWG MIME sniffing algorithm finds in (the first
// kSniffLen bytes of) `data`; never empty, "application/octet-stream" when
// nothing matches and the bytes are not text.
[[nodiscard]] std::string_view DetectContentType(std::string_view data);

}  // namespace http
