// A reader of one JSON text (RFC 8259) that builds nothing of its own: the caller walks the
// values in order and keeps only what it reads, so an answer costs what the caller keeps, not
// a document of the whole text.
//
//   value  := "null" | "true" | "false" | number | string | array | object
//   array  := "[" [value ("," value)*] "]"
//   object := "{" [string ":" value ("," string ":" value)*] "}"
//   number := ["-"] ("0" | [1-9][0-9]*) ["." [0-9]+] [("e" | "E") ["+" | "-"] [0-9]+]
// with white space (space, tab, line feed, carriage return) allowed between tokens.
//
// Arrays and objects nest at most kMaxDepth deep; deeper is an error, found without recursion.
// A value that is skipped is checked against the grammar and nothing more: its numbers are not
// converted (1e400 is a number like any other) and its strings not decoded (a lone surrogate
// escape or a byte that is not UTF-8 passes). String gives a decoded string in which an escape
// of a lone surrogate and each byte that is not part of valid UTF-8 stand for U+FFFD.
//
// Errors read "json: parse error at offset N: <what>" (N counts bytes from 0). After an error
// the reader must not be used further. Not thread-safe; the text must outlive the reader.

#ifndef DULM_OA_JSON_READER_H_
#define DULM_OA_JSON_READER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dulm::oa::internal {

class JsonReader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  static constexpr int kMaxDepth = 64;

  explicit JsonReader(std::string_view text) : s_(text) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The kind of the next value, reading nothing of it. An error where no value starts.
  [[nodiscard]] absl::StatusOr<Kind> Peek();

  // Each reads the next value, which must be of its kind (as Peek told).
  [[nodiscard]] absl::Status Null();
  [[nodiscard]] absl::StatusOr<bool> Bool();
  [[nodiscard]] absl::StatusOr<std::string_view> Number();  // the number's text
  // A string whose decoded text would pass `most` bytes is an error (resource exhausted):
  // "json: string at offset N longer than M bytes".
  [[nodiscard]] absl::StatusOr<std::string> String(size_t most = std::string::npos);

  // Reads the "[" or "{" of the next value, one level deeper. Then, for an array, NextItem
  // before each item gives true while one follows, and false once it has read the closing
  // "]"; for an object NextMember does the same with the member's name in *key, having read
  // the ":" after it.
  [[nodiscard]] absl::Status Enter();
  [[nodiscard]] absl::StatusOr<bool> NextItem();
  [[nodiscard]] absl::StatusOr<bool> NextMember(std::string* key);

  // Reads the next value of any kind whole.
  [[nodiscard]] absl::Status Skip();

  // OK when only white space is left.
  [[nodiscard]] absl::Status Finish();

 private:
  void SkipSpace();
  absl::Status Error(std::string_view what) const;
  absl::Status Expect(char c);
  absl::Status Literal(std::string_view word);
  // The next string, decoded into *out unless out is null, of at most `most` bytes.
  absl::Status ReadString(std::string* out, size_t most = std::string::npos);
  // The string from pos_ (after its opening quote) to its closing quote, decoded into *out
  // unless out is null; *length gets the decoded length.
  absl::Status ScanString(std::string* out, size_t* length);
  // Shared by NextItem and NextMember; key may be null.
  absl::StatusOr<bool> Next(bool object, std::string* key);

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
  // Per level 1..depth_: whether it is an object, and whether its first item is still ahead.
  bool object_[kMaxDepth + 1] = {};
  bool first_[kMaxDepth + 1] = {};
};

}  // namespace dulm::oa::internal

#endif  // DULM_OA_JSON_READER_H_
