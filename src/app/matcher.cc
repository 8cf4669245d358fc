#include "app/matcher.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/lowercase.h"

namespace dulm::app {

namespace {

// ASCII lower-casing by table; other bytes map to themselves.
constexpr std::array<uint8_t, 128> kAsciiLower = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) t[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}();

}  // namespace

// The trie of the reversed lower-cased patterns while it is built, so that a pattern is added
// in one pass over its bytes and equal patterns end at the same node. A node's children are a
// list sorted by label; the root's, and those of a node that has many (as far as a budget
// bounded by the patterns' bytes allows), are a table by label instead. A child is always made
// after its parent, so a node's number is above its parent's. No pattern is empty, so the root
// ends none.
//
// The nodes are the matcher's own, which Finish lays out in place, each keeping its number;
// until then their fields hold other things: `first` the node's first child (0 if none: the
// root is nobody's child), or the number of its table; `count` the next child of its parent
// (0 if none); `term` its pattern id or -1; `labels` its label, the number of its children
// (counted up to kTableFrom) << 8, and kTabled.
class Matcher::TrieBuilder {
 public:
  using Table = std::array<uint32_t, 256>;  // per label, the child of that label or 0
  static constexpr uint32_t kTableFrom = 8;

  // `bytes`: the patterns' bytes. The trie has about as many nodes at most, and far fewer when
  // patterns share their ends, as most do.
  explicit TrieBuilder(size_t bytes) : tables_(1), tables_left_(1 + bytes / 256) {
    nodes_.reserve(1 + bytes / 2);
    nodes_.push_back(Node{0, 0, -1, kTabled});
  }

  // The id of the pattern whose lower-cased text is Lower(raw): a new one, the next in order,
  // for a text not added before. *lowered_bytes is set to the length of that text.
  // REQUIRES: raw is not empty.
  uint32_t Add(std::string_view raw, size_t* lowered_bytes) {
    // An ASCII byte is a character of its own and lower-cases alone, so only the part up to
    // the last non-ASCII byte needs the Unicode tables: the text is low_ (that part lowered),
    // then the rest of raw, each byte lowered as it is read.
    size_t k = raw.size();
    while (k > 0 && static_cast<uint8_t>(raw[k - 1]) < 0x80) --k;
    low_.clear();
    if (k > 0) AppendLower(raw.substr(0, k), &low_);
    const size_t head = low_.size();
    const char* const tail = raw.data() + k - head;
    const auto byte = [&](size_t j) {
      return j < head ? static_cast<uint8_t>(low_[j]) : kAsciiLower[static_cast<uint8_t>(tail[j])];
    };
    size_t j = head + raw.size() - k;
    *lowered_bytes = j;

    // Down the nodes the text shares with those added before, from its last byte.
    uint32_t node = 0;
    uint32_t prev = 0;  // in a list, the child after which the next byte's node belongs, or 0
    uint32_t next = 0;  // in a list, the first child with a greater label, or 0
    for (; j > 0; --j) {
      const uint8_t c = byte(j - 1);
      const Node& n = nodes_[node];
      uint32_t found;
      if (Tabled(n)) {
        found = tables_[n.first][c];
      } else {
        prev = 0;
        next = n.first;
        while (next != 0 && Label(nodes_[next]) < c) {
          prev = next;
          next = nodes_[next].count;
        }
        found = next != 0 && Label(nodes_[next]) == c ? next : 0;
      }
      if (found == 0) break;
      node = found;
    }
    // Then a chain of new nodes for the rest: the first one a new child of node, each further
    // one the only child of the one before.
    if (j > 0) {
      const uint32_t first = static_cast<uint32_t>(nodes_.size());
      nodes_.resize(first + j);
      for (uint32_t at = first; j > 0; --j, ++at) {
        Node& added = nodes_[at];
        added.labels = byte(j - 1);
        if (j > 1) {
          added.first = at + 1;
          added.labels |= 1 << 8;
        }
      }
      Link(node, prev, next, first);
      node = static_cast<uint32_t>(nodes_.size() - 1);
    }
    int32_t& term = nodes_[node].term;
    if (term < 0) term = static_cast<int32_t>(patterns_++);
    return static_cast<uint32_t>(term);
  }

  size_t patterns() const { return patterns_; }

  // Lays the trie out as the matcher's nodes and edges: each node keeps its number, and its
  // children become its edges, in label order. Leaves the builder empty.
  void Finish(std::vector<Node>* nodes, std::vector<Edge>* edges, std::vector<LabelIndex>* labels) {
    edges->reserve(nodes_.size() - 1);
    // In order of number: a node's children are still as built when it is laid out.
    for (Node& n : nodes_) {
      const uint32_t first = static_cast<uint32_t>(edges->size());
      if (Tabled(n)) {
        const Table& t = tables_[n.first];
        for (uint32_t c = 0; c < 256; ++c) {
          if (t[c] != 0) edges->push_back(Edge{t[c], static_cast<uint8_t>(c)});
        }
      } else {
        for (uint32_t k = n.first; k != 0; k = nodes_[k].count) {
          edges->push_back(Edge{k, Label(nodes_[k])});
        }
      }
      n.first = first;
      n.count = static_cast<uint32_t>(edges->size()) - first;
      n.labels = -1;
      if (n.count < kLabelIndexFrom || n.count >= 255) continue;
      LabelIndex& index = labels->emplace_back();  // all 0
      for (uint32_t k = 0; k < n.count; ++k) {
        index[(*edges)[n.first + k].label] = static_cast<uint8_t>(k + 1);
      }
      n.labels = static_cast<int32_t>(labels->size() - 1);
    }
    *nodes = std::move(nodes_);
    nodes_.clear();
    tables_.clear();
  }

 private:
  static constexpr int32_t kTabled = 1 << 16;
  static uint8_t Label(const Node& n) { return static_cast<uint8_t>(n.labels); }
  static uint32_t Children(const Node& n) { return static_cast<uint32_t>(n.labels) >> 8 & 0xFF; }
  static bool Tabled(const Node& n) { return (n.labels & kTabled) != 0; }

  // Makes `child` a child of `parent`: in its table, or in its list between prev and next.
  void Link(uint32_t parent, uint32_t prev, uint32_t next, uint32_t child) {
    Node& p = nodes_[parent];
    const uint8_t c = Label(nodes_[child]);
    if (Tabled(p)) {
      tables_[p.first][c] = child;
      return;
    }
    nodes_[child].count = next;
    (prev == 0 ? p.first : nodes_[prev].count) = child;
    const uint32_t children = std::min(Children(p) + 1, kTableFrom);
    p.labels = static_cast<int32_t>(Label(p) | children << 8);
    if (children < kTableFrom || tables_left_ == 0) return;
    --tables_left_;
    Table& t = tables_.emplace_back();  // all 0
    for (uint32_t k = p.first; k != 0; k = nodes_[k].count) t[Label(nodes_[k])] = k;
    p.first = static_cast<uint32_t>(tables_.size() - 1);
    p.labels |= kTabled;
  }

  std::vector<Node> nodes_;
  std::vector<Table> tables_;
  size_t tables_left_;
  size_t patterns_ = 0;
  std::string low_;
};

Matcher::Matcher(std::shared_ptr<const config::BlackList> black) : black_(std::move(black)) {
  size_t bytes = 0;
  if (black_ != nullptr) {
    for (const config::QdistRow& r : black_->QueryDiskIllegalSoftware.Rows) {
      bytes += r.IllegalSoftwareName.size();
    }
  }
  TrieBuilder trie(bytes);
  std::vector<uint32_t> in_row;         // pattern id -> 1 + the last row that has it
  std::vector<std::string_view> texts;  // the different texts of one row
  if (black_ != nullptr) {
    const auto& rows = black_->QueryDiskIllegalSoftware.Rows;
    rows_.reserve(rows.size());
    for (uint32_t r = 0; r < rows.size(); ++r) {
      Row row;
      row.concurrence = rows[r].Concurrence == "true";
      row.first = static_cast<uint32_t>(row_patterns_.size());
      texts.clear();
      config::ForEachPattern(rows[r].IllegalSoftwareName, [&](std::string_view p) {
        size_t lowered_bytes = 0;
        const uint32_t id = trie.Add(p, &lowered_bytes);
        longest_ = std::max(longest_, lowered_bytes);
        if (id == in_row.size()) in_row.push_back(0);
        // Equal texts lower-case alike, so a text is new to the row unless its lower-cased
        // pattern is already in it; only then are the row's texts compared.
        size_t slot = texts.size();
        if (in_row[id] == r + 1) slot = std::find(texts.begin(), texts.end(), p) - texts.begin();
        in_row[id] = r + 1;
        if (slot == texts.size()) texts.push_back(p);
        row_patterns_.push_back(id);
        row_distinct_.push_back(static_cast<uint32_t>(slot));
      });
      row.count = static_cast<uint32_t>(row_patterns_.size()) - row.first;
      row.distinct_count = static_cast<uint32_t>(texts.size());
      max_distinct_ = std::max<size_t>(max_distinct_, row.distinct_count);
      rows_.push_back(row);
    }
  }
  // The rows of each pattern, in row order, each once: counted, then placed.
  const size_t n = trie.patterns();
  // Calls f(pattern, row) once for each pattern of each row, rows in order.
  const auto each_row_pattern = [&](auto f) {
    std::fill(in_row.begin(), in_row.end(), 0);
    for (uint32_t r = 0; r < rows_.size(); ++r) {
      for (uint32_t k = rows_[r].first; k < rows_[r].first + rows_[r].count; ++k) {
        const uint32_t p = row_patterns_[k];
        if (in_row[p] == r + 1) continue;
        in_row[p] = r + 1;
        f(p, r);
      }
    }
  };
  pattern_rows_begin_.assign(n + 1, 0);
  each_row_pattern([&](uint32_t p, uint32_t) { ++pattern_rows_begin_[p + 1]; });
  for (size_t p = 0; p < n; ++p) pattern_rows_begin_[p + 1] += pattern_rows_begin_[p];
  pattern_rows_.resize(pattern_rows_begin_[n]);
  std::vector<uint32_t> next(pattern_rows_begin_.begin(), pattern_rows_begin_.end() - 1);
  each_row_pattern([&](uint32_t p, uint32_t r) { pattern_rows_[next[p]++] = r; });
  trie.Finish(&nodes_, &edges_, &labels_);
  for (uint32_t k = 0; k < nodes_[0].count; ++k) root_next_[edges_[k].label] = edges_[k].target;
  BuildPairs();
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
  uint32_t node = 0;
  for (size_t k = lowered.size(); k-- > 0;) {
    node = Next(node, static_cast<uint8_t>(lowered[k]));
    if (node == 0) return false;
    if (nodes_[node].term >= 0) return true;
  }
  return false;
}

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

  // For each lower-cased pair of ASCII bytes, the shortest pattern under it, and then the last
  // that many bytes of every pattern under it: the paths from its trie node down to that depth.
  std::vector<uint8_t> lens(128 * 128, 0);
  struct Step {
    uint32_t node, depth;
    uint64_t text;  // the bytes so far, the last one highest
  };
  std::vector<Step> todo;
  for (uint32_t k = 0; k < nodes_[0].count; ++k) {
    const Edge& e0 = edges_[k];
    const Node& n1 = nodes_[e0.target];
    if (e0.label >= 0x80 || n1.term >= 0) continue;  // 0: a pattern of one byte
    for (uint32_t j = 0; j < n1.count; ++j) {
      const Edge& e1 = edges_[n1.first + j];
      if (e1.label >= 0x80) continue;
      // The shortest depth of a pattern below (at most 8).
      uint32_t shortest = 8;
      todo.assign(1, Step{e1.target, 2, 0});
      while (!todo.empty()) {
        const Step st = todo.back();
        todo.pop_back();
        const Node& n = nodes_[st.node];
        if (n.term >= 0) shortest = std::min(shortest, st.depth);
        if (st.depth >= shortest) continue;
        for (uint32_t i = 0; i < n.count; ++i)
          todo.push_back(Step{edges_[n.first + i].target, st.depth + 1, 0});
      }
      if (shortest < 4) continue;
      lens[e0.label << 7 | e1.label] = static_cast<uint8_t>(shortest);
      // The texts of that many bytes below, ASCII only (a name's last bytes are tested only
      // when they are).
      const uint64_t start = uint64_t{e0.label} << 56 | uint64_t{e1.label} << 48;
      todo.assign(1, Step{e1.target, 2, start});
      while (!todo.empty()) {
        const Step st = todo.back();
        todo.pop_back();
        if (st.depth == shortest) {
          const uint32_t h = SuffixHash(st.text, shortest);
          suffixes_[h >> 6] |= uint64_t{1} << (h & 63);
          continue;
        }
        const Node& n = nodes_[st.node];
        for (uint32_t i = 0; i < n.count; ++i) {
          const Edge& e = edges_[n.first + i];
          if (e.label >= 0x80) continue;
          todo.push_back(
              Step{e.target, st.depth + 1, st.text | uint64_t{e.label} << (8 * (7 - st.depth))});
        }
      }
    }
  }
  for (uint32_t a = 0; a < 0x80; ++a) {
    for (uint32_t b = 0; b < 0x80; ++b)
      suffix_len_[a << 7 | b] = lens[kAsciiLower[a] << 7 | kAsciiLower[b]];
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
  // The directory test: patterns that are suffixes of the directory itself. They are marked
  // now, so that no name takes them, and count once a name has been recorded.
  const auto dir_hit = [&](int32_t term) {
    if (term < 0 || s->stamp[static_cast<uint32_t>(term)] == s->epoch) return;
    s->stamp[static_cast<uint32_t>(term)] = s->epoch;
    s->dir_hits.push_back(static_cast<uint32_t>(term));
  };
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
  result->Reserve(rows_.size());
  for (size_t r = 0; r < rows_.size(); ++r) {
    st->row_slot[r] = result->Slot(black_->QueryDiskIllegalSoftware.Rows[r].Name);
  }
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
      for (uint32_t k = row.first; k < row.first + row.count; ++k) {
        if (const std::string* m = match_of(row_patterns_[k])) result->Add(slot, *m);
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
    for (uint32_t k = row.first; k < row.first + row.count; ++k) {
      const std::string* m = match_of(row_patterns_[k]);
      if (m == nullptr) continue;
      st->matched.push_back(*m);
      uint32_t& seen = st->seen[row_distinct_[k]];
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
