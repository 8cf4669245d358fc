#include "oa/black_decode.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "config/blacklist.h"
#include "oa/json_reader.h"
#include "platform/textform/textform.h"

namespace dulm::oa::internal {
namespace {

using Kind = JsonReader::Kind;

// Memory straight from the system, given back the moment it is freed: the allocator would keep
// a freed block of this size in its heap once its threshold for mapping blocks on their own has
// risen (it rises with every such block freed), and the rows' chunks, freed one by one as the
// rows move into their list, would stay resident beside the list.
template <typename T>
struct MappedAllocator {
  using value_type = T;
  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    void* p = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { ::munmap(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const MappedAllocator<U>&) const { return true; }
};

// True when `key` equals the ASCII field name `field` under Unicode simple case folding. Beyond
// ASCII only two characters fold to a Latin letter: U+017F (long s) to s and U+212A (Kelvin
// sign) to k.
bool FoldEqual(std::string_view key, std::string_view field) {
  size_t i = 0;
  for (char f : field) {
    const char lf = absl::ascii_tolower(static_cast<unsigned char>(f));
    if (i < key.size() && static_cast<unsigned char>(key[i]) < 0x80) {
      if (absl::ascii_tolower(static_cast<unsigned char>(key[i])) != lf) return false;
      ++i;
    } else if (lf == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
    } else if (lf == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The index in `fields` of the field that member `key` names, or N.
template <size_t N>
size_t FieldOf(std::string_view key, const std::string_view (&fields)[N]) {
  for (size_t f = 0; f < N; ++f) {
    if (FoldEqual(key, fields[f])) return f;
  }
  return N;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Fills a BlackList from the reader, reading only the members that name its fields; every
// other value is skipped. A member of the wrong kind is noted (the first such error is the
// result) and skipped, so that malformed JSON further on still counts first.
class Decoder {
 public:
  Decoder(std::string_view body, EmptyPatternRows* emptied)
      : r_(body), emptied_(emptied), budget_(2 * body.size() + (64 << 10)) {}

  absl::StatusOr<config::BlackList> Run() {
    config::BlackList bl;
    absl::Status s = Top(&bl);
    if (s.ok()) s = r_.Finish();
    if (!s.ok()) return s;
    if (!mismatch_.ok()) return mismatch_;
    return bl;
  }

 private:
  absl::Status Top(config::BlackList* bl) {
    absl::StatusOr<Kind> kind = r_.Peek();
    if (!kind.ok()) return kind.status();
    if (*kind == Kind::kNull) return r_.Null();
    if (*kind != Kind::kObject) return Mismatch(*kind, "BlackList", "BlackList");
    static constexpr std::string_view kFields[] = {"QueryDiskIllegalSoftware", "Success"};
    return Members(kFields, [&](size_t f, Kind k) -> absl::Status {
      if (f == 0) {
        if (k != Kind::kObject) {
          return Mismatch(k, "BlackList.QueryDiskIllegalSoftware", "Qdist");
        }
        // A repeated member replaces what an earlier one gave.
        bl->QueryDiskIllegalSoftware = config::Qdist{};
        return Qdist(&bl->QueryDiskIllegalSoftware);
      }
      if (k != Kind::kBool) return Mismatch(k, "BlackList.Success", "bool");
      absl::StatusOr<bool> b = r_.Bool();
      if (!b.ok()) return b.status();
      bl->Success = *b;
      return absl::OkStatus();
    });
  }

  absl::Status Qdist(config::Qdist* q) {
    static constexpr std::string_view kFields[] = {"Rows", "Results"};
    return Members(kFields, [&](size_t f, Kind k) -> absl::Status {
      if (f == 0) {
        if (k != Kind::kArray) return Mismatch(k, "Qdist.Rows", "[]QdistRow");
        q->Rows.clear();
        if (emptied_ != nullptr) *emptied_ = EmptyPatternRows{};
        absl::Status s = Rows(&q->Rows);
        q->Rows.shrink_to_fit();
        return s;
      }
      if (k != Kind::kNumber) return Mismatch(k, "Qdist.Results", "uint64");
      absl::StatusOr<std::string_view> text = r_.Number();
      if (!text.ok()) return text.status();
      // Only a plain non-negative integer that fits: no sign, fraction or exponent.
      uint64_t value = 0;
      if (text->find_first_not_of("0123456789") != std::string_view::npos ||
          !absl::SimpleAtoi(absl::string_view(text->data(), text->size()), &value)) {
        return Note("number " + std::string(*text), "Qdist.Results", "uint64");
      }
      q->Results = value;
      return absl::OkStatus();
    });
  }

  // The rows are gathered in chunks and moved into `rows` at the end, so that the list never
  // holds twice its size while it grows.
  absl::Status Rows(std::vector<config::QdistRow>* rows) {
    if (absl::Status s = r_.Enter(); !s.ok()) return s;
    constexpr size_t kChunk = 4096;
    using Chunk = std::vector<config::QdistRow, MappedAllocator<config::QdistRow>>;
    std::vector<Chunk> chunks;
    size_t kept = 0;
    for (size_t number = 1;; ++number) {
      absl::StatusOr<bool> more = r_.NextItem();
      if (!more.ok()) return more.status();
      if (!*more) break;
      absl::StatusOr<Kind> kind = r_.Peek();
      if (!kind.ok()) return kind.status();
      // A null row is refused rather than read as a row without patterns.
      if (*kind != Kind::kObject) {
        if (absl::Status s = Mismatch(*kind, "Qdist.Rows", "QdistRow"); !s.ok()) return s;
        continue;
      }
      config::QdistRow row;
      if (absl::Status s = Row(&row); !s.ok()) return s;
      if (DropEmptyPatterns(&row.IllegalSoftwareName) && emptied_ != nullptr) {
        if (emptied_->named.size() < EmptyPatternRows::kNamed) {
          emptied_->named.emplace_back(number, row.Name);
        }
        ++emptied_->count;
      }
      if (row.IllegalSoftwareName.empty()) continue;  // matches nothing
      kept_bytes_ += Footprint(row);
      if (kept_bytes_ > budget_) {
        return absl::ResourceExhaustedError(
            "json: the rows of the answer would take more than twice its size");
      }
      if (chunks.empty() || chunks.back().size() == kChunk) {
        chunks.emplace_back();
        chunks.back().reserve(kChunk);
      }
      chunks.back().push_back(std::move(row));
      ++kept;
    }
    rows->reserve(kept);
    for (Chunk& chunk : chunks) {
      std::move(chunk.begin(), chunk.end(), std::back_inserter(*rows));
      Chunk().swap(chunk);
    }
    return absl::OkStatus();
  }

  // What a kept row costs in memory: the record and the text of each field that does not fit
  // in the string itself.
  static size_t Footprint(const config::QdistRow& row) {
    size_t bytes = sizeof(config::QdistRow);
    for (const std::string* f : {&row.Name, &row.IllegalSoftwareName, &row.Concurrence}) {
      if (f->capacity() > std::string().capacity()) bytes += f->capacity() + 1;
    }
    return bytes;
  }

  absl::Status Row(config::QdistRow* row) {
    static constexpr std::string_view kFields[] = {"Name", "IllegalSoftwareName", "Concurrence"};
    static constexpr std::string_view kNames[] = {"QdistRow.Name", "QdistRow.IllegalSoftwareName",
                                                  "QdistRow.Concurrence"};
    std::string* const targets[] = {&row->Name, &row->IllegalSoftwareName, &row->Concurrence};
    return Members(kFields, [&](size_t f, Kind k) -> absl::Status {
      if (k != Kind::kString) return Mismatch(k, kNames[f], "string");
      absl::StatusOr<std::string> text = r_.String(budget_ - std::min(budget_, kept_bytes_));
      if (!text.ok()) return text.status();
      *targets[f] = *std::move(text);
      return absl::OkStatus();
    });
  }

  // Reads the object ahead, handing `decode(field, kind)` each member that names one of
  // `fields` and is not null, in order (so the last of repeated members wins); skips the rest.
  template <size_t N, typename F>
  absl::Status Members(const std::string_view (&fields)[N], F decode) {
    if (absl::Status s = r_.Enter(); !s.ok()) return s;
    std::string key;
    while (true) {
      absl::StatusOr<bool> more = r_.NextMember(&key);
      if (!more.ok()) return more.status();
      if (!*more) return absl::OkStatus();
      const size_t f = FieldOf(key, fields);
      absl::StatusOr<Kind> kind = r_.Peek();
      if (!kind.ok()) return kind.status();
      absl::Status s = f == N || *kind == Kind::kNull ? r_.Skip() : decode(f, *kind);
      if (!s.ok()) return s;
    }
  }

  // Notes that a value of kind `kind` cannot fill `field` (of type `type`) and skips it.
  absl::Status Mismatch(Kind kind, std::string_view field, std::string_view type) {
    std::string what(KindName(kind));
    if (kind == Kind::kNumber) {
      absl::StatusOr<std::string_view> text = r_.Number();
      if (!text.ok()) return text.status();
      return Note(what + " " + std::string(*text), field, type);
    }
    if (absl::Status s = r_.Skip(); !s.ok()) return s;
    return Note(what, field, type);
  }

  // Keeps the first of the type errors; returns OK, so that reading goes on.
  absl::Status Note(std::string_view what, std::string_view field, std::string_view type) {
    if (mismatch_.ok()) {
      mismatch_ = absl::InvalidArgumentError("json: cannot unmarshal " + std::string(what) +
                                             " into field " + std::string(field) + " of type " +
                                             std::string(type));
    }
    return absl::OkStatus();
  }

  JsonReader r_;
  EmptyPatternRows* const emptied_;
  // The rows kept may take at most twice the answer's size (and a little for tiny answers).
  const size_t budget_;
  size_t kept_bytes_ = 0;
  absl::Status mismatch_;
};

}  // namespace

std::string DescribeRows(const EmptyPatternRows& rows) {
  std::string out;
  for (const auto& [number, name] : rows.named) {
    if (!out.empty()) out += ", ";
    out += textform::Sprintf("#%d %q", number, name);
  }
  if (rows.count > rows.named.size()) {
    out += textform::Sprintf(" and %d more", rows.count - rows.named.size());
  }
  return out;
}

bool DropEmptyPatterns(std::string* patterns) {
  std::string kept;
  config::ForEachPattern(*patterns, [&](std::string_view p) {
    if (!kept.empty()) kept.push_back(',');
    kept.append(p);
  });
  // An empty text is one empty pattern; any other empty pattern takes a "," with it.
  const bool dropped = patterns->empty() || kept.size() != patterns->size();
  if (dropped) *patterns = std::move(kept);
  return dropped;
}

bool IsJsonContentType(std::string_view content_type) {
  std::string media(content_type.substr(0, content_type.find(';')));
  absl::StripAsciiWhitespace(&media);
  absl::AsciiStrToLower(&media);
  const size_t slash = media.find('/');
  if (slash == std::string::npos) return false;
  const std::string type = media.substr(0, slash);
  return (type == "application" || type == "text") &&
         media.find("json", slash + 1) != std::string::npos;
}

absl::StatusOr<config::BlackList> DecodeBlackList(std::string_view body,
                                                  EmptyPatternRows* emptied) {
  if (emptied != nullptr) *emptied = EmptyPatternRows{};
  return Decoder(body, emptied).Run();
}

}  // namespace dulm::oa::internal
