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

  // Per-thread working memory of Scan.
  struct ScanScratch {
    std::vector<uint32_t> stamp;
    uint32_t epoch = 0;
    std::string low_dir;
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
    std::vector<uint32_t> seen;       // distinct-pattern slot -> stamp (all-patterns rule)
    std::vector<std::string> matched; // collected matches (all-patterns rule)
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

  // The same in parts, for a directory whose entries come in batches: ScanBegin, then
  // ScanNames for each batch in listing order (`base`: the index of its first entry in the
  // directory), then ScanEnd. Hits name entries by their index in the directory.
  void ScanBegin(std::string_view dir, ScanScratch* scratch, std::vector<Hit>* hits) const;
  void ScanNames(const DirEntries& entries, uint32_t base, ScanScratch* scratch,
                 std::vector<Hit>* hits) const;
  void ScanEnd(ScanScratch* scratch, std::vector<Hit>* hits) const;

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
    std::string name;
    bool concurrence = false;
    std::vector<uint32_t> patterns;  // lower-cased pattern id of each pattern, in order
    std::vector<uint32_t> distinct;  // slot of each pattern's own text among the row's texts
    uint32_t distinct_count = 0;
  };
  struct Edge {
    uint32_t target;
    uint8_t label;
  };
  struct Node {
    uint32_t first = 0;  // first edge
    uint32_t count = 0;  // number of edges
    int32_t term = -1;   // pattern id ending here, or -1
    int32_t labels = -1;  // for a node of many edges, its entry in labels_, else -1
  };
  // For a node of many edges: per byte, 1 + the index of the edge of that label, or 0, so
  // that such a node is passed in constant time. (A lower-cased pattern is UTF-8, so a node
  // has fewer than 255 labels.)
  using LabelIndex = std::array<uint8_t, 256>;
  static constexpr uint32_t kLabelIndexFrom = 8;  // edges from which a node gets a LabelIndex

  uint32_t Next(uint32_t node, uint8_t c) const;
  void Build(const std::vector<std::string>& patterns);

  std::shared_ptr<const config::BlackList> black_;
  std::vector<Row> rows_;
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
};

}  // namespace dulm::app

#endif  // DULM_APP_MATCHER_H_
