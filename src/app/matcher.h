// Performance-critical: run bench/walk/run.sh before and after changing this (bench/walk).
//
// A blacklist prepared for matching directories.
//
// Matching of one directory `dir` with its recorded entry names, for each blacklist row in row
// order:
//   patterns := IllegalSoftwareName split at every "," (nothing trimmed), empty ones left out
//               (a row without a non-empty pattern matches nothing)
//   for each pattern p, in order, the match is
//     dir itself,                   when Lower(dir) ends with Lower(p) and dir has a name;
//     else dir + "/" + the first name whose Lower(dir + "/" + name) ends with Lower(p);
//     else nothing.
//   Concurrence "true": the matches are collected, and each time the different matched
//   patterns are as many as the different patterns, all collected matches are added in order;
//   otherwise each match is added. The row's list never holds a path twice.
//
// The work is split so that rows and patterns cost nothing per directory: Scan lower-cases each
// name once and finds, in one pass over it, every pattern that is a suffix of the candidate path
// (a trie of the reversed lower-cased patterns); Apply then runs the row rules only for the rows
// that have a matching pattern. Scan is const and may run on any thread with its own scratch;
// Apply belongs to the walk's one consuming thread.

#ifndef DULM_APP_MATCHER_H_
#define DULM_APP_MATCHER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dirent.h"
#include "app/result_map.h"
#include "config/blacklist.h"

namespace dulm::app {

class Matcher {
 public:
  // One pattern that matched in a directory: the directory itself (entry == kDirItself) or the
  // candidate of the entry with that index.
  struct Hit {
    uint32_t pattern;
    uint32_t entry;
  };
  static constexpr uint32_t kDirItself = UINT32_MAX;

  // Where a scan finds more of a directory's path than it was given at ScanBegin, made only
  // when a pattern reaches that far (rarely: most walks end within the last few bytes).
  class DirTail {
   public:
    virtual ~DirTail() = default;
    // A suffix of the path that begins with "/" and is at least TailBytes() long, or the
    // whole path. Lives until ScanEnd.
    virtual std::string_view Tail() = 0;
  };

  // Per-thread working memory of Scan.
  struct ScanScratch {
    std::vector<uint32_t> stamp;
    uint32_t epoch = 0;
    std::string_view end;     // the directory's path as ScanBegin got it
    DirTail* more = nullptr;  // and the rest
    bool low_dir_made = false;
    std::string low_dir;  // lower-cased: the tail (or `end` without `more`), once it is needed
    std::string low_name;
    std::vector<uint32_t> dir_hits;
    bool any_recorded = false;
  };

  // Working memory of Apply, bound to one result map.
  struct ApplyState {
    const Matcher* matcher = nullptr;
    ResultMap* result = nullptr;
    std::vector<size_t> row_slot;     // row -> entry of the result map
    std::vector<uint32_t> hit_stamp;  // pattern -> epoch of the directory that hit it
    std::vector<uint32_t> hit_entry;  // pattern -> its Hit::entry
    std::vector<uint32_t> row_stamp;  // row -> epoch
    std::vector<uint32_t> affected;
    std::vector<uint32_t> seen;        // distinct-pattern slot -> stamp (all-patterns rule)
    std::vector<std::string> matched;  // collected matches (all-patterns rule)
    uint32_t epoch = 0;
    uint32_t seen_epoch = 0;
  };

  // `black` may be null (no rows).
  explicit Matcher(std::shared_ptr<const config::BlackList> black);
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The blacklist this matcher was made from.
  const config::BlackList* source() const { return black_.get(); }
  size_t rows() const { return rows_.size(); }

  // The patterns that match in directory `dir` with the recorded entries of `entries`, each
  // pattern once. No recorded entry: no hits.
  void Scan(std::string_view dir, const DirEntries& entries, ScanScratch* scratch,
            std::vector<Hit>* hits) const;
  // How much of a directory's path Scan needs: given only a suffix of `dir` that begins with
  // "/" and is at least this long (or the whole path), it finds the same hits. A lower-cased
  // character is at least a third of its bytes, so the suffix holds every pattern's length.
  size_t TailBytes() const { return 3 * longest_ + 1; }

  // The same in parts, for a directory whose names come one at a time: ScanBegin, then
  // ScanName for each recorded name in listing order, then ScanEnd. `end` is a suffix of the
  // directory's path: with `more` (which must live until ScanEnd), one that begins after a
  // "/" or the whole path, the rest coming from `more` when needed; without, one that Scan
  // would take. A hit names its entry by the `entry` that ScanName got.
  void ScanBegin(std::string_view end, DirTail* more, ScanScratch* scratch,
                 std::vector<Hit>* hits) const;
  // Returns true when the name added hits.
  bool ScanName(std::string_view name, uint32_t entry, ScanScratch* scratch,
                std::vector<Hit>* hits) const {
    scratch->any_recorded = true;
    if (!MayEnd(name)) return false;
    return WalkName(name, entry, scratch, hits);
  }
  void ScanEnd(ScanScratch* scratch, std::vector<Hit>* hits) const;

  // False when no pattern, lower-cased, can be a suffix of Lower(dir + "/" + name) in any
  // directory: a test of the name's last bytes only, for the many names that end no pattern.
  // True says nothing. `name` is not empty. Thread-safe.
  bool MayEnd(std::string_view name) const {
    // Most names are rejected on their last two bytes; only those that may end a pattern are
    // walked through the trie.
    uint16_t two;  // the last two bytes, the last one high
    if (name.size() > 1) {
      two = LoadLittle16(name.data() + name.size() - 2);
    } else {
      two = static_cast<uint16_t>(static_cast<uint8_t>(name[0]) << 8 | '/');
    }
    const uint32_t pair = two;
    const uint32_t last = pair >> 8, prev = pair & 0xFF;
    if ((pairs_[pair >> 6] >> (pair & 63) & 1) == 0) return false;
    // Of the rest, most are rejected on their last few bytes, as many as the shortest pattern
    // that ends in those two has (up to eight).
    if (last < 0x80 && prev < 0x80 && name.size() >= 8) {
      const uint32_t len = suffix_len_[last << 7 | prev];
      if (len != 0) {
        uint64_t x = LoadLittle64(name.data() + name.size() - 8);
        x &= ~uint64_t{0} << (8 * (8 - len));  // the last `len` bytes
        if ((x & 0x8080808080808080ull) == 0) {
          const uint32_t h = SuffixHash(LowerAscii8(x), len);
          if ((suffixes_[h >> 6] >> (h & 63) & 1) == 0) return false;
        }
      }
    }
    return true;
  }

  // True when some pattern, lower-cased, is a suffix of `lowered` (a text lower-cased as Lower
  // does). For a name that has just appeared: false means it cannot match in any directory
  // unless a pattern holds "/". Thread-safe.
  bool AnySuffix(std::string_view lowered) const;

  // Binds `state` to this matcher and `result`: every row gets its entry in `result`.
  void Bind(ResultMap* result, ApplyState* state) const;

  // Adds to the bound result map what the hits of `dir` give under the row rules.
  void Apply(std::string_view dir, const DirEntries& entries, const std::vector<Hit>& hits,
             ApplyState* state) const;

 private:
  struct Row {
    bool concurrence = false;
    uint32_t first = 0;  // its patterns: row_patterns_[first .. first + count)
    uint32_t count = 0;
    uint32_t distinct_count = 0;  // the different texts among them
  };
  struct Edge {
    uint32_t target;
    uint8_t label;
  };
  struct Node {
    uint32_t first = 0;   // first edge
    uint32_t count = 0;   // number of edges
    int32_t term = -1;    // pattern id ending here, or -1
    int32_t labels = -1;  // for a node of many edges, its entry in labels_, else -1
  };
  // For a node of many edges: per byte, 1 + the index of the edge of that label, or 0, so
  // that such a node is passed in constant time. (A lower-cased pattern is UTF-8, so a node
  // has fewer than 255 labels.)
  using LabelIndex = std::array<uint8_t, 256>;
  static constexpr uint32_t kLabelIndexFrom = 8;  // edges from which a node gets a LabelIndex

  class TrieBuilder;

  uint32_t Next(uint32_t node, uint8_t c) const;
  // Fills pairs_ from the trie.
  void BuildPairs();
  // Eight ASCII bytes lower-cased.
  static uint64_t LowerAscii8(uint64_t x) {
    // No byte is above 0x7F, so these sums carry into no neighbour: a byte's high bit is set
    // when it is at least 'A', and when it is above 'Z'; 0x80 >> 2 is the case bit.
    return x |
           ((x + 0x3F3F3F3F3F3F3F3Full) & ~(x + 0x2525252525252525ull) & 0x8080808080808080ull) >>
               2;
  }
  // The bit of suffixes_ for the last `len` bytes of a text in the highest bytes of x (the
  // last byte highest), the others zero.
  static uint32_t SuffixHash(uint64_t x, uint32_t len) {
    return static_cast<uint32_t>(((x ^ len) * 0x9E3779B97F4A7C15ull) >> (64 - kSuffixBits));
  }
  static constexpr int kSuffixBits = 17;
  // ScanName past its first tests.
  bool WalkName(std::string_view name, uint32_t entry, ScanScratch* scratch,
                std::vector<Hit>* hits) const;
  // The lower-cased path of the directory being scanned, as much as the scan can need.
  const std::string& LowDir(ScanScratch* scratch) const;

  std::shared_ptr<const config::BlackList> black_;
  std::vector<Row> rows_;
  std::vector<uint32_t> row_patterns_;  // lower-cased pattern id of each row's patterns, in order
  std::vector<uint32_t> row_distinct_;  // slot of each one's own text among its row's texts
  size_t patterns() const { return pattern_rows_begin_.size() - 1; }
  // The rows of pattern p: pattern_rows_[pattern_rows_begin_[p] .. pattern_rows_begin_[p+1]).
  std::vector<uint32_t> pattern_rows_begin_;
  std::vector<uint32_t> pattern_rows_;
  size_t max_distinct_ = 0;
  size_t longest_ = 0;  // bytes of the longest lower-cased pattern
  // Trie of the reversed lower-cased patterns; node 0 is the root.
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;  // each node's edges together, in label order
  std::vector<LabelIndex> labels_;
  uint32_t root_next_[256] = {};
  // Bit (a << 8 | b) for a name whose last two bytes are b a (b is "/" for a name of one
  // byte): clear when no pattern can match it. For ASCII a and b: set when some pattern,
  // lower-cased, ends in Lower(b a) or is Lower(a) alone; else set when the trie has a root
  // edge for Lower(a), or for a of 0x80 and above.
  uint64_t pairs_[256 * 256 / 64] = {};
  // For ASCII a and b, at (a << 7 | b): the bytes of the shortest pattern, lower-cased, that
  // ends in Lower(b a), when it has from four to eight; eight when it has more; 0 otherwise
  // (some pattern is Lower(a) or shorter than four). A name of eight bytes or more that ends
  // in b a, whose last that many bytes are ASCII, can match only when suffixes_ has their bit.
  uint8_t suffix_len_[128 * 128] = {};
  // Bit SuffixHash(the last suffix_len_ bytes of every pattern of that many or more, lower-
  // cased, where they are ASCII).
  uint64_t suffixes_[(1 << kSuffixBits) / 64] = {};
};

}  // namespace dulm::app

#endif  // DULM_APP_MATCHER_H_
