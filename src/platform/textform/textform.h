// Default text forms of values, as the agent's log lines and messages show them.
//
// Placeholders of Sprintf (printf-style):
//   %v   default form: a text as is, an integer in decimal, a bool as true/false, an error
//        (absl::Status) as its message ("<nil>" when OK), a list as [a b], a record as {a b}
//   %+v  the same, with the field names of records before their values: {Son:[] DirTime:0}
//   %s   a text as is (other values as %v)
//   %d   an integer in decimal (other values as %v)
//   %q   a text in double quotes with escapes; a list of texts as ["a" "b"]
//   %%   a percent sign
// A width may stand between the percent sign and the verb, padding with spaces on the left, with
// zeros after a 0 flag ("5%04d" of 7 is "50007"), or with spaces on the right after a - flag.
// A floating-point number reads as its shortest exact digits: "0.5", "100000", "1e+06".
// A placeholder without a value reads %!v(MISSING); values left over are appended as
// %!(EXTRA a b).
//
// A record type opts in with a free function in its own namespace, found by argument-dependent
// lookup:
//   void AppendTextForm(std::string* out, const T& value, textform::Verb verb);
// which writes "{", then each field with textform::AppendField, then "}".

#ifndef DULM_PLATFORM_TEXTFORM_TEXTFORM_H_
#define DULM_PLATFORM_TEXTFORM_TEXTFORM_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace dulm::textform {

struct Verb {
  char conv = 'v';     // one of v s d q
  bool plus = false;   // %+v: field names of records
};

// Quoting of a text: double quotes; \" and \\; \a \b \f \n \r \t \v; \xNN for each byte that
// is not valid UTF-8; \uNNNN or \UNNNNNNNN for every other character that is not printable
// (control characters included: "\u0001", "\u007f", "\u0085", "\u00a0"); printable characters
// (any script, Chinese included) as they are. The result never holds a line break.
std::string Quote(std::string_view s);
void AppendQuoted(std::string* out, std::string_view s);

// True when the Unicode code point is printable in the sense of Quote: a letter, mark, number,
// punctuation or symbol, or the ASCII space.
bool IsPrint(char32_t c);

template <typename T>
void Append(std::string* out, const T& value, Verb verb);

namespace internal {

template <typename T>
concept Record = requires(std::string* out, const T& v, Verb verb) {
  AppendTextForm(out, v, verb);
};

template <typename T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsMap : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

void AppendText(std::string* out, std::string_view s, Verb verb);
void AppendSigned(std::string* out, int64_t v);
void AppendUnsigned(std::string* out, uint64_t v);
void AppendDouble(std::string* out, double v);
void AppendStatus(std::string* out, const absl::Status& s, Verb verb);

}  // namespace internal

// The default text form of one value, for the verb.
template <typename T>
void Append(std::string* out, const T& value, Verb verb) {
  using U = std::remove_cvref_t<T>;
  if constexpr (internal::kIsText<U>) {
    internal::AppendText(out, std::string_view(value), verb);
  } else if constexpr (std::is_same_v<U, bool>) {
    out->append(value ? "true" : "false");
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    internal::AppendSigned(out, value);
  } else if constexpr (std::is_integral_v<U>) {
    internal::AppendUnsigned(out, value);
  } else if constexpr (std::is_enum_v<U>) {
    Append(out, static_cast<std::underlying_type_t<U>>(value), verb);
  } else if constexpr (std::is_floating_point_v<U>) {
    internal::AppendDouble(out, value);
  } else if constexpr (std::is_same_v<U, absl::Status>) {
    internal::AppendStatus(out, value, verb);
  } else if constexpr (internal::IsVector<U>::value) {
    out->push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) out->push_back(' ');
      first = false;
      Append(out, item, verb);
    }
    out->push_back(']');
  } else if constexpr (internal::IsMap<U>::value) {
    out->append("map[");
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out->push_back(' ');
      first = false;
      Append(out, k, verb);
      out->push_back(':');
      Append(out, v, verb);
    }
    out->push_back(']');
  } else if constexpr (std::is_pointer_v<U>) {
    if (value == nullptr) {
      out->append("<nil>");
    } else {
      out->push_back('&');
      Append(out, *value, verb);
    }
  } else {
    static_assert(internal::Record<U>, "type has no default text form (AppendTextForm)");
    AppendTextForm(out, value, verb);
  }
}

// One field of a record: "Name:" before the value for %+v, the value alone otherwise; a space
// before every field but the first.
template <typename T>
void AppendField(std::string* out, bool first, std::string_view name, const T& value,
                 Verb verb) {
  if (!first) out->push_back(' ');
  if (verb.plus) {
    out->append(name);
    out->push_back(':');
  }
  Append(out, value, verb);
}

template <typename T>
std::string ToString(const T& value, Verb verb = {}) {
  std::string out;
  Append(&out, value, verb);
  return out;
}

// A value of any type with a text form, as Sprintf takes it. Holds a reference: lives only for
// the call it is made for.
class Arg {
 public:
  template <typename T>
  Arg(const T& value)  // NOLINT: implicit by design
      : value_(&value),
        append_(&AppendThunk<T>),
        is_text_(internal::kIsText<std::remove_cvref_t<T>>) {}

  void AppendTo(std::string* out, Verb verb) const { append_(out, value_, verb); }
  bool is_text() const { return is_text_; }

 private:
  template <typename T>
  static void AppendThunk(std::string* out, const void* p, Verb verb) {
    if constexpr (std::is_array_v<T>) {
      Append(out, static_cast<const std::remove_extent_t<T>*>(p), verb);
    } else {
      Append(out, *static_cast<const T*>(p), verb);
    }
  }

  const void* value_;
  void (*append_)(std::string*, const void*, Verb);
  bool is_text_;
};

std::string FormatArgs(std::string_view format, std::initializer_list<Arg> args);
std::string PrintArgs(std::initializer_list<Arg> args);

// The format filled in with the values.
template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, {Arg(args)...});
}

// The values in their default form, with a space between two neighbours of which neither is
// a text.
template <typename... A>
std::string Sprint(const A&... args) {
  return PrintArgs({Arg(args)...});
}

}  // namespace dulm::textform

#endif  // DULM_PLATFORM_TEXTFORM_TEXTFORM_H_
