// Form fields from request bodies: application/x-www-form-urlencoded and
// multipart/form-data (RFC 7578 over the framing of RFC 2046). The multipart
// parser is a state machine fed chunk by chunk; file content beyond a memory
// budget goes to temp files that live exactly as long as the Form (or the
// parser, when the parse fails). ReadForm drives it from a request body.
#pragma once

#include "http/context.hpp"
#include "platform/root.hpp"
#include "platform/tempfile.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace http {

struct FormLimits {
  uint64_t maxMemory = 32u << 20;      // file content kept in memory, all parts together
  uint64_t maxValueBytes = 10u << 20;  // multipart field values and part headers together
  size_t maxHeaderBytes = 64u << 10;   // header block of one part
  std::string tempDir;                 // where file content spills; "" for the system temp dir
  // Spilled parts held in files without a name (nothing left behind when the
  // process dies), each pinning a descriptor until the form goes; the parts
  // past this many, or where the file system has no unnamed files, get named
  // temp files instead.
  size_t maxUnnamedSpills = 64;
};

struct FormError {
  std::string message;
  bool tooLarge = false;  // the body was longer than its cap (answer 413)
};

// One uploaded file: in memory, or in a temp file removed with the part.
class FilePart {
 public:
  std::string filename;     // as the client sent it; may name folders, not sanitised
  std::string contentType;  // the part's Content-Type, "" when absent
  uint64_t size = 0;

  [[nodiscard]] bool spilled() const { return file_.handle() >= 0 || !file_.path().empty(); }
  // The named temp file holding the content; "" when it is in memory or in a
  // file without a name.
  [[nodiscard]] const std::string& tempPath() const { return file_.path(); }
  // Writes the whole content to `destFd` at its position, file to file in the
  // kernel when spilled. Blocking: run it on the worker pool.
  [[nodiscard]] std::expected<void, platform::PathError> copyTo(platform::FileHandle destFd, std::string_view destName = {}) const;
  // Moves a spilled part's temp file to `rel` below `root` durably, in one
  // rename (no copy; same file system only, EXDEV otherwise, and never for a
  // part held in memory); a file without a name is first linked under a
  // temporary name made by `names`. The part is empty afterwards. Blocking.
  [[nodiscard]] std::expected<void, platform::PathError> moveTo(const platform::Root& root, std::string_view rel,
                                                                const platform::Root::ReplaceOptions& names) const;
  // The whole content in memory (reads a spilled part back; blocking).
  [[nodiscard]] std::expected<std::string, platform::PathError> readAll() const;

 private:
  friend class MultipartParser;
  std::string data_;
  // Mutable so that a handler holding the form read-only can still move the file out.
  mutable platform::TempFile file_;
};

enum class FormKind { None, URLEncoded, Multipart };

// The fields of one body. Move-only: it owns the temp files of its parts.
class Form {
 public:
  FormKind kind = FormKind::None;
  std::vector<std::pair<std::string, std::string>> values;  // non-file fields, in body order

  // First value of the field `name`, "" when absent.
  [[nodiscard]] std::string value(std::string_view name) const;
  // The file parts of the field `name` in body order (empty when none).
  [[nodiscard]] const std::vector<FilePart>& files(std::string_view name) const;
  void addFile(std::string name, FilePart part);

 private:
  std::map<std::string, std::vector<FilePart>, std::less<>> files_;
};

// The pairs of a URL-encoded body in order; malformed pairs are skipped.
[[nodiscard]] Form ParseURLEncoded(std::string_view body);

// The boundary of a multipart/form-data Content-Type (quoted or not). An error
// when the type is another one, or the boundary is missing or not of 1 to 70
// characters allowed by RFC 2046.
[[nodiscard]] std::expected<std::string, FormError> MultipartBoundary(std::string_view contentType);

// Incremental multipart/form-data parser. Parts without a form-data name are
// skipped; a part with a non-empty filename is a file, any other a value.
class MultipartParser {
 public:
  // `boundary` as returned by MultipartBoundary.
  MultipartParser(std::string_view boundary, FormLimits limits);

  // Consumes the next bytes of the body; chunks may split the framing anywhere.
  // After an error every call fails and the temp files are gone.
  [[nodiscard]] std::expected<void, FormError> feed(std::string_view chunk);
  // Ends the body: the form, or an error when the closing boundary was not seen.
  [[nodiscard]] std::expected<Form, FormError> finish();
  // True when feeding `n` more bytes may create or write a temp file.
  [[nodiscard]] bool mayWriteToDisk(size_t n) const;

 private:
  enum class State { Preamble, Headers, Body, Done, Failed };
  enum class PartKind { Skip, Value, File };
  struct Delimiter;

  [[nodiscard]] Delimiter findDelimiter(std::string_view d, size_t from) const;
  [[nodiscard]] std::expected<size_t, FormError> process(std::string_view d);
  [[nodiscard]] std::expected<void, FormError> startPart(std::string_view headerBlock);
  [[nodiscard]] std::expected<void, FormError> content(std::string_view bytes);
  [[nodiscard]] std::expected<void, FormError> endPart();
  FormError fail(FormError e);

  std::string delimiter_;  // CRLF "--" boundary
  FormLimits limits_;
  State state_ = State::Preamble;
  std::string carry_;  // bytes held back until the framing around them is known
  Form form_;
  FormError error_;
  uint64_t memoryLeft_;
  size_t unnamedSpills_ = 0;
  uint64_t writebackFrom_ = 0;  // where the current spilled part's unsynced bytes begin
  uint64_t valuesLeft_;

  PartKind kind_ = PartKind::Skip;
  std::string name_;
  std::string value_;
  FilePart file_;
};

// Reads the whole request body as a form, chosen by Content-Type: URL-encoded
// (capped by the context's form body limit; tooLarge beyond it),
// multipart/form-data, or (any other or no type) an empty form of kind None
// without reading the body. Spilled writes run on the worker pool. On any
// error, a client that goes away included, no temp file is left behind.
asio::awaitable<std::expected<Form, FormError>> ReadForm(Context& ctx, const FormLimits& limits);

}  // namespace http
