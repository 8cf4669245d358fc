#include "app/matcher.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "app/lowercase.h"

namespace dulm::app {

Matcher::Matcher(std::shared_ptr<const config::BlackList> black) : black_(std::move(black)) {
  std::vector<std::string> lowered;  // pattern id -> lower-cased text
  std::unordered_map<std::string, uint32_t> ids;
  std::vector<std::string_view> texts;  // the different texts of one row
  std::string low;
  size_t occurrences = 0;
  if (black_ != nullptr) {
    const auto& rows = black_->QueryDiskIllegalSoftware.Rows;
    rows_.reserve(rows.size());
    ids.reserve(rows.size() * 3);
    for (const config::QdistRow& r : rows) {
      Row row;
      row.name = r.Name;
      row.concurrence = r.Concurrence == "true";
      texts.clear();
      const std::string_view all(r.IllegalSoftwareName);
      for (size_t start = 0;;) {
        const size_t comma = std::min(all.find(',', start), all.size());
        const std::string_view p = all.substr(start, comma - start);
        if (p.empty()) {  // an empty pattern would match every directory: it matches nothing
          if (comma == all.size()) break;
          start = comma + 1;
          continue;
        }
        const size_t slot = std::find(texts.begin(), texts.end(), p) - texts.begin();
        if (slot == texts.size()) texts.push_back(p);
        row.distinct.push_back(static_cast<uint32_t>(slot));
        low.clear();
        AppendLower(p, &low);
        auto [it, inserted] = ids.try_emplace(low, static_cast<uint32_t>(lowered.size()));
        if (inserted) lowered.push_back(low);
        row.patterns.push_back(it->second);
        if (comma == all.size()) break;
        start = comma + 1;
      }
      row.distinct_count = static_cast<uint32_t>(texts.size());
      max_distinct_ = std::max<size_t>(max_distinct_, row.distinct_count);
      occurrences += row.patterns.size();
      rows_.push_back(std::move(row));
    }
  }
  // The rows of each pattern, in row order, each once.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;  // (pattern, row)
  pairs.reserve(occurrences);
  for (uint32_t r = 0; r < rows_.size(); ++r) {
    for (uint32_t p : rows_[r].patterns) pairs.emplace_back(p, r);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  pattern_rows_begin_.assign(lowered.size() + 1, 0);
  for (const auto& [p, r] : pairs) ++pattern_rows_begin_[p + 1];
  for (size_t p = 0; p < lowered.size(); ++p) pattern_rows_begin_[p + 1] += pattern_rows_begin_[p];
  pattern_rows_.reserve(pairs.size());
  for (const auto& [p, r] : pairs) pattern_rows_.push_back(r);
  Build(lowered);
  BuildPairs();
}

void Matcher::Build(const std::vector<std::string>& patterns) {
  // The reversed patterns, sorted: the strings below one trie node are then a contiguous range,
  // and its children the runs of equal bytes at the node's depth, in label order. Each node's
  // edges are laid out at once, so they are contiguous.
  std::vector<std::pair<std::string, uint32_t>> rev;
  rev.reserve(patterns.size());
  for (uint32_t id = 0; id < patterns.size(); ++id) {
    longest_ = std::max(longest_, patterns[id].size());
    rev.emplace_back(std::string(patterns[id].rbegin(), patterns[id].rend()), id);
  }
  std::sort(rev.begin(), rev.end());
  struct Range {
    uint32_t node;
    size_t lo, hi, depth;
  };
  nodes_.assign(1, Node{});
  std::vector<Range> todo;
  if (!rev.empty()) todo.push_back(Range{0, 0, rev.size(), 0});
  while (!todo.empty()) {
    Range r = todo.back();
    todo.pop_back();
    if (rev[r.lo].first.size() == r.depth) {  // the shortest sorts first
      nodes_[r.node].term = static_cast<int32_t>(rev[r.lo].second);
      ++r.lo;
    }
    nodes_[r.node].first = static_cast<uint32_t>(edges_.size());
    for (size_t lo = r.lo; lo < r.hi;) {
      const char c = rev[lo].first[r.depth];
      size_t hi = lo + 1;
      while (hi < r.hi && rev[hi].first[r.depth] == c) ++hi;
      const uint32_t child = static_cast<uint32_t>(nodes_.size());
      nodes_.push_back(Node{});
      edges_.push_back(Edge{child, static_cast<uint8_t>(c)});
      ++nodes_[r.node].count;
      todo.push_back(Range{child, lo, hi, r.depth + 1});
      lo = hi;
    }
  }
  for (uint32_t k = 0; k < nodes_[0].count; ++k) root_next_[edges_[k].label] = edges_[k].target;
  for (Node& n : nodes_) {
    if (n.count < kLabelIndexFrom || n.count >= 255) continue;
    LabelIndex index{};
    for (uint32_t k = 0; k < n.count; ++k)
      index[edges_[n.first + k].label] = static_cast<uint8_t>(k + 1);
    n.labels = static_cast<int32_t>(labels_.size());
    labels_.push_back(index);
  }
  nodes_.shrink_to_fit();
  edges_.shrink_to_fit();
}

inline uint32_t Matcher::Next(uint32_t node, uint8_t c) const {
  if (node == 0) return root_next_[c];
  const Node& n = nodes_[node];
  const Edge* e = edges_.data() + n.first;
  if (n.labels >= 0) {
    const uint8_t k = labels_[static_cast<uint32_t>(n.labels)][c];
    return k == 0 ? 0 : e[k - 1].target;
  }
  for (uint32_t k = 0; k < n.count; ++k) {
    if (e[k].label == c) return e[k].target;
  }
  return 0;
}

bool Matcher::AnySuffix(std::string_view lowered) const {
  if (nodes_.empty()) return false;
  if (nodes_[0].term >= 0) return true;
  uint32_t node = 0;
  for (size_t k = lowered.size(); k-- > 0;) {
    node = Next(node, static_cast<uint8_t>(lowered[k]));
    if (node == 0) return false;
    if (nodes_[node].term >= 0) return true;
  }
  return false;
}

namespace {

constexpr auto kAsciiLower = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

}  // namespace

void Matcher::BuildPairs() {
  // The pairs of lower-cased bytes that end some pattern (a pattern of one byte: after any).
  std::vector<bool> lowered(256 * 256);
  for (uint32_t k = 0; k < nodes_[0].count; ++k) {
    const Edge& e = edges_[k];
    const Node& n = nodes_[e.target];
    for (uint32_t b = 0; b < 256; ++b) {
      if (n.term >= 0) lowered[e.label << 8 | b] = true;
    }
    for (uint32_t j = 0; j < n.count; ++j) lowered[e.label << 8 | edges_[n.first + j].label] = true;
  }
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t b = 0; b < 256; ++b) {
      bool may;
      if (a >= 0x80) {
        may = true;  // WalkName tests the last character's lower-cased last byte
      } else if (b >= 0x80) {
        may = root_next_[kAsciiLower[a]] != 0;
      } else {
        may = lowered[kAsciiLower[a] << 8 | kAsciiLower[b]];
      }
      if (may) pairs_[(a << 8 | b) >> 6] |= uint64_t{1} << ((a << 8 | b) & 63);
    }
  }
}

const std::string& Matcher::LowDir(ScanScratch* s) const {
  if (!s->low_dir_made) {
    s->low_dir.clear();
    AppendLower(s->more != nullptr ? s->more->Tail() : s->end, &s->low_dir);
    s->low_dir_made = true;
  }
  return s->low_dir;
}

void Matcher::ScanBegin(std::string_view end, DirTail* more, ScanScratch* s,
                        std::vector<Hit>* hits) const {
  hits->clear();
  s->dir_hits.clear();
  s->any_recorded = false;
  s->end = end;
  s->more = more;
  s->low_dir_made = false;
  if (rows_.empty()) return;
  if (s->stamp.size() < patterns()) s->stamp.assign(patterns(), 0);
  if (++s->epoch == 0) {
    std::fill(s->stamp.begin(), s->stamp.end(), 0);
    s->epoch = 1;
  }
  // The directory test: patterns that are suffixes of the directory itself (the empty pattern
  // always is). They are marked now, so that no name takes them, and count once a name has
  // been recorded.
  const auto dir_hit = [&](int32_t term) {
    if (term < 0 || s->stamp[static_cast<uint32_t>(term)] == s->epoch) return;
    s->stamp[static_cast<uint32_t>(term)] = s->epoch;
    s->dir_hits.push_back(static_cast<uint32_t>(term));
  };
  dir_hit(nodes_[0].term);
  // Most walks end within `end`: an ASCII end is lower-cased on the fly; the path is
  // lower-cased only when the walk reaches a non-ASCII byte or goes on beyond `end`.
  uint32_t node = 0;
  size_t from;  // where the walk goes on in LowDir, backwards
  size_t k = end.size();
  while (k-- > 0) {
    const uint8_t c = static_cast<uint8_t>(end[k]);
    if (c >= 0x80) break;
    node = Next(node, kAsciiLower[c]);
    if (node == 0) return;
    dir_hit(nodes_[node].term);
  }
  if (k != static_cast<size_t>(-1)) {
    node = 0;  // start again on the lower-cased path (a non-ASCII character may change its length)
    from = LowDir(s).size();
  } else if (more == nullptr) {
    return;  // all of the path there is
  } else {
    from = LowDir(s).size() - end.size();  // the tail ends in `end`, lower-cased byte for byte
  }
  const std::string& ld = s->low_dir;
  for (k = from; k-- > 0;) {
    node = Next(node, static_cast<uint8_t>(ld[k]));
    if (node == 0) break;
    dir_hit(nodes_[node].term);
  }
}

bool Matcher::WalkName(std::string_view raw, uint32_t entry, ScanScratch* s,
                       std::vector<Hit>* hits) const {
  // A name that ends in a non-ASCII character is lower-cased whole only when that
  // character's lower-cased last byte ends some pattern.
  if (static_cast<uint8_t>(raw.back()) >= 0x80 && root_next_[LastLowerByte(raw)] == 0) {
    return false;
  }
  const uint32_t epoch = s->epoch;
  bool added = false;
  const auto record = [&](uint32_t p) {
    if (s->stamp[p] == epoch) return;  // an earlier name, or the directory itself
    s->stamp[p] = epoch;
    hits->push_back(Hit{p, entry});
    added = true;
  };
  // At each node reached: its pattern, if any (few nodes end one).
  const auto hit = [&](uint32_t node) {
    const int32_t term = nodes_[node].term;
    if (term >= 0) [[unlikely]]
      record(static_cast<uint32_t>(term));
  };

  // The candidate dir + "/" + name: the reversed name, the separator, then the reversed dir.
  // Most walks end after a few bytes from the end of the name, so an ASCII tail is lower-cased
  // on the fly; a name is lower-cased as a whole only when the walk reaches a non-ASCII byte.
  uint32_t node = 0;
  bool whole = false;  // the name is to be lower-cased into low_name
  for (size_t k = raw.size(); k-- > 0;) {
    const uint8_t c = static_cast<uint8_t>(raw[k]);
    if (c >= 0x80) {
      whole = true;
      break;
    }
    node = Next(node, kAsciiLower[c]);
    if (node == 0) return added;
    hit(node);
  }
  if (whole) {
    // Start again on the lower-cased name (a non-ASCII character may change its length).
    std::string& ln = s->low_name;
    ln.clear();
    AppendLower(raw, &ln);
    node = 0;
    for (size_t k = ln.size(); k-- > 0;) {
      node = Next(node, static_cast<uint8_t>(ln[k]));
      if (node == 0) return added;
      hit(node);
    }
  }
  node = Next(node, '/');
  if (node == 0) return added;
  hit(node);
  const std::string& ld = LowDir(s);
  for (size_t k = ld.size(); k-- > 0;) {
    node = Next(node, static_cast<uint8_t>(ld[k]));
    if (node == 0) break;
    hit(node);
  }
  return added;
}

void Matcher::ScanEnd(ScanScratch* s, std::vector<Hit>* hits) const {
  s->more = nullptr;
  if (!s->any_recorded) {
    hits->clear();  // no recorded name: nothing matches, not even the directory
    return;
  }
  for (uint32_t p : s->dir_hits) hits->push_back(Hit{p, kDirItself});
}

void Matcher::Scan(std::string_view dir, const DirEntries& entries, ScanScratch* s,
                   std::vector<Hit>* hits) const {
  ScanBegin(dir, nullptr, s, hits);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries.recorded(i)) ScanName(entries.name(i), static_cast<uint32_t>(i), s, hits);
  }
  ScanEnd(s, hits);
}

void Matcher::Bind(ResultMap* result, ApplyState* st) const {
  st->matcher = this;
  st->result = result;
  st->row_slot.resize(rows_.size());
  for (size_t r = 0; r < rows_.size(); ++r) st->row_slot[r] = result->Slot(rows_[r].name);
  st->hit_stamp.assign(patterns(), 0);
  st->hit_entry.assign(patterns(), 0);
  st->row_stamp.assign(rows_.size(), 0);
  st->seen.assign(max_distinct_, 0);
  st->epoch = 0;
  st->seen_epoch = 0;
}

void Matcher::Apply(std::string_view dir, const DirEntries& entries, const std::vector<Hit>& hits,
                    ApplyState* st) const {
  if (hits.empty()) return;
  if (++st->epoch == 0) {
    std::fill(st->hit_stamp.begin(), st->hit_stamp.end(), 0);
    std::fill(st->row_stamp.begin(), st->row_stamp.end(), 0);
    st->epoch = 1;
  }
  const uint32_t epoch = st->epoch;
  st->affected.clear();
  for (const Hit& h : hits) {
    st->hit_stamp[h.pattern] = epoch;
    st->hit_entry[h.pattern] = h.entry;
    for (uint32_t k = pattern_rows_begin_[h.pattern]; k < pattern_rows_begin_[h.pattern + 1]; ++k) {
      const uint32_t r = pattern_rows_[k];
      if (st->row_stamp[r] != epoch) {
        st->row_stamp[r] = epoch;
        st->affected.push_back(r);
      }
    }
  }
  std::sort(st->affected.begin(), st->affected.end());

  std::string path;
  const auto match_of = [&](uint32_t pattern) -> const std::string* {
    if (st->hit_stamp[pattern] != epoch) return nullptr;
    const uint32_t e = st->hit_entry[pattern];
    path.assign(dir);
    if (e != kDirItself) {
      path.push_back('/');
      path.append(entries.name(e));
    }
    return &path;
  };

  ResultMap* result = st->result;
  for (uint32_t r : st->affected) {
    const Row& row = rows_[r];
    const size_t slot = st->row_slot[r];
    if (!row.concurrence) {
      for (uint32_t p : row.patterns) {
        if (const std::string* m = match_of(p)) result->Add(slot, *m);
      }
      continue;
    }
    // All patterns: collect the matches; whenever every different pattern has matched, add
    // everything collected so far, in order.
    if (++st->seen_epoch == 0) {
      std::fill(st->seen.begin(), st->seen.end(), 0);
      st->seen_epoch = 1;
    }
    st->matched.clear();
    uint32_t distinct_matched = 0;
    for (size_t j = 0; j < row.patterns.size(); ++j) {
      const std::string* m = match_of(row.patterns[j]);
      if (m == nullptr) continue;
      st->matched.push_back(*m);
      uint32_t& seen = st->seen[row.distinct[j]];
      if (seen != st->seen_epoch) {
        seen = st->seen_epoch;
        ++distinct_matched;
      }
      if (distinct_matched == row.distinct_count) {
        for (const std::string& p : st->matched) result->Add(slot, p);
      }
    }
  }
}

}  // namespace dulm::app
