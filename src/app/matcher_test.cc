#include "app/matcher.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/lowercase.h"
#include "app/walk_testing.h"
#include "gtest/gtest.h"

namespace dulm::app {
namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The matches of `black`'s rows in directory `dir` with `entries`, as Scan and Apply find them,
// are those of the suffix rule: the directory when it ends with the pattern, else the first name
// whose candidate path does. The scan is given only the end of `dir` that TailBytes says, once
// whole and once as its last component with the rest on demand.
void ExpectSuffixRule(std::shared_ptr<config::BlackList> black, const std::string& dir,
                      const DirEntries& entries) {
  const Matcher matcher(black);
  const size_t cut = dir.size() <= matcher.TailBytes()
                         ? std::string::npos
                         : dir.rfind('/', dir.size() - matcher.TailBytes());
  const std::string_view tail =
      cut == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(cut);
  Matcher::ScanScratch scratch;
  std::vector<Matcher::Hit> hits;
  matcher.Scan(tail, entries, &scratch, &hits);

  struct Rest : Matcher::DirTail {
    std::string_view tail;
    int asked = 0;
    std::string_view Tail() override {
      ++asked;
      return tail;
    }
  } rest;
  rest.tail = tail;
  const size_t slash = dir.rfind('/');
  const std::string_view last =
      slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  std::vector<Matcher::Hit> lazy;
  matcher.ScanBegin(last, slash == std::string::npos ? nullptr : &rest, &scratch, &lazy);
  for (size_t i = 0; i < entries.size(); ++i) {
    matcher.ScanName(entries.name(i), static_cast<uint32_t>(i), &scratch, &lazy);
  }
  matcher.ScanEnd(&scratch, &lazy);
  const auto pairs = [](const std::vector<Matcher::Hit>& h) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const Matcher::Hit& x : h) out.emplace_back(x.pattern, x.entry);
    return out;
  };
  EXPECT_EQ(pairs(lazy), pairs(hits)) << "in " << dir;
  EXPECT_LE(rest.asked, 1) << "the rest of the path is made once";

  ResultMap result;
  Matcher::ApplyState state;
  matcher.Bind(&result, &state);
  matcher.Apply(dir, entries, hits, &state);
  const std::string low_dir = Lower(dir);
  for (const config::QdistRow& row : black->QueryDiskIllegalSoftware.Rows) {
    const std::string p = Lower(row.IllegalSoftwareName);
    std::vector<std::string> want;
    if (EndsWith(low_dir, p)) {
      want.push_back(dir);
    } else {
      for (size_t i = 0; i < entries.size(); ++i) {
        if (EndsWith(low_dir + "/" + Lower(entries.name(i)), p)) {
          want.push_back(dir + "/" + std::string(entries.name(i)));
          break;
        }
      }
    }
    const std::vector<std::string>* got = result.Find(row.Name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, want) << "pattern " << row.IllegalSoftwareName << " in " << dir;
  }
}

TEST(MatcherTest, ScanAndApplyAgreeWithTheSuffixRuleOnRandomPatterns) {
  // Many patterns over a few characters, so that trie nodes have from one to dozens of edges;
  // each row one pattern, so the expected match is the rule itself. Among them characters whose
  // lower-case form is shorter: U+212A KELVIN SIGN ("k", a third of its bytes), U+2126 OHM
  // SIGN (U+03C9, two of three), U+0130 (i, one of two).
  const std::vector<std::string> kPieces = {"a", "B", "c", "D", "e", ".", "/", "Ä", "ä", "x",
                                            "\xff", "0", "1", "2", "3", "4", "5", "6", "7", "8",
                                            "\u212a", "\u2126", "\u0130"};
  std::mt19937 rng(20261230);
  const auto random_text = [&](size_t max_pieces) {
    std::string s;
    for (size_t n = 1 + rng() % max_pieces; n > 0; --n) s += kPieces[rng() % kPieces.size()];
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    // A long directory path, of which the scan is given only the end.
    std::string dir;
    while (dir.size() < 300) dir += "/" + random_text(3);
    DirEntries entries;
    for (int i = 0; i < 40; ++i) entries.Add(random_text(5), false);
    // Random patterns, and as many cut from the ends of the candidates, in any case.
    auto black = std::make_shared<config::BlackList>();
    for (int r = 0; r < 300; ++r) {
      std::string p = random_text(4);
      if (r % 2 == 1) {
        const std::string cand =
            r % 4 == 1 ? dir : dir + "/" + std::string(entries.name(rng() % entries.size()));
        p = cand.substr(cand.size() - 1 - rng() % std::min<size_t>(cand.size(), 24));
        for (char& c : p) c = rng() % 2 && c >= 'a' && c <= 'z' ? c - 32 : c;
      }
      black->QueryDiskIllegalSoftware.Rows.push_back({"R" + std::to_string(r), p, "false"});
    }
    ExpectSuffixRule(black, dir, entries);
  }
}

TEST(MatcherTest, NamesAreRejectedOnTheirLastBytesOnlyWhenNoPatternCanMatch) {
  // Few patterns, so that most pairs (and fours) of last bytes end none: each case is a pattern
  // or a few ("|": one row each) with names that match (in any case, through the separator,
  // non-ASCII at the end or just before it) and names that do not.
  struct Case {
    std::string pattern, dir;
    std::vector<std::string> names;
  };
  const std::vector<Case> kCases = {
      {"qq.exe", "/d", {"x.EXE", "QQ.Exe", "qq.ex", "q"}},
      {"ab", "/d", {"ba", "xAB"}},
      {"b", "/d", {"x", "aB"}},    // one byte: after anything
      {"/b", "/d", {"cb", "B"}},   // a name of one byte follows the separator
      {"d/z", "/D", {"yz", "Z"}},  // and goes on into the directory
      {"é", "/d", {"e", "É"}},     // U+00E9, U+00C9: the last byte is not ASCII
      {"éx", "/d", {"ex", "ÉX"}},  // ASCII last, not ASCII before it
      {"\xef\xbf\xbd.dat", "/d", {"a.dat", "\xff.DAT"}},  // an invalid byte is U+FFFD
      {"ǅ", "/d", {"ǆ", "Ǆ"}},                            // one character of several cases
      {"abcd", "/d", {"xbcd", "ABCD", "zAbcd", "bcd"}},   // the last four bytes
      {"d/abcd", "/D", {"abcd", "xabcd"}},
      {"qq.exe|exe", "/d", {"a-exe", "QQ.EXE"}},  // a shorter pattern of the same last bytes
      {"qq.exe|xe", "/d", {"a-exe", "xe", "E"}},
      {"qq.exe|e", "/d", {"a-exe", "E"}},
      // Names of eight bytes or more: tested on as many last bytes as the shortest pattern
      // of their last two has.
      {"qq.exe|zq.exe|rrrr.exe", "/d", {"x-123456.EXE", "ABCQQ.EXE", "xxxxZQ.exe", "rrrrrr.exe"}},
      {"abcdefghij", "/d", {"xxabcdefghij", "XXXBCDEFGHIJ", "abcdefgh"}},
      {"d/abcdef", "/D", {"abcdef", "12abcdef", "zzzzzzzzabcdef"}},
      {"ä-abcdef|abcdef", "/d", {"12abcdef", "Ä-ABCDEF"}},
  };
  for (const Case& c : kCases) {
    auto black = std::make_shared<config::BlackList>();
    for (size_t start = 0, bar; start != std::string::npos; start = bar) {  // "|": another row
      bar = c.pattern.find('|', start);
      const std::string p = c.pattern.substr(start, bar - start);
      if (bar != std::string::npos) ++bar;
      black->QueryDiskIllegalSoftware.Rows.push_back({"R" + p, p, "false"});
    }
    black->QueryDiskIllegalSoftware.Rows.push_back({"Other", "zzz9", "false"});
    // Each name alone, so that every one of them is the first.
    for (const std::string& name : c.names) {
      DirEntries entries;
      entries.Add(name, false);
      ExpectSuffixRule(black, c.dir, entries);
    }
  }
}

TEST(MatcherTest, ManyNodesOfManyChildren) {
  // Two-byte patterns over 40 characters, about two thirds of the pairs: 40 nodes of about 27
  // children each, more such nodes than a build gives lookup tables for a blacklist this small.
  const std::string kChars = "abcdefghijklmnopqrstuvwxyz0123456789._-+";
  const auto is_pattern = [&](size_t x, size_t y) { return (x + 2 * y) % 3 != 0; };
  auto black = std::make_shared<config::BlackList>();
  for (size_t x = 0; x < kChars.size(); ++x) {
    for (size_t y = 0; y < kChars.size(); ++y) {
      if (!is_pattern(x, y)) continue;
      black->QueryDiskIllegalSoftware.Rows.push_back(
          {std::string{kChars[x], kChars[y]}, std::string{kChars[x], kChars[y]}, "false"});
    }
  }
  const Matcher matcher(black);
  for (size_t x = 0; x < kChars.size(); ++x) {
    for (size_t y = 0; y < kChars.size(); ++y) {
      const std::string name = std::string("q") + kChars[x] + kChars[y];
      EXPECT_EQ(matcher.AnySuffix(name), is_pattern(x, y)) << name;
      DirEntries entries;
      entries.Add(name, false);
      Matcher::ScanScratch scratch;
      std::vector<Matcher::Hit> hits;
      matcher.Scan("/d", entries, &scratch, &hits);
      EXPECT_EQ(hits.size(), is_pattern(x, y) ? 1u : 0u) << name;
    }
  }
}

TEST(MatcherTest, RowRulesAgreeWithTheirDefinitionOnRandomRows) {
  // Rows of several patterns (repeated ones, case variants of one another, empty ones, texts
  // that are not UTF-8), either rule, names shared by rows, over a few directories matched in
  // turn into one result map; the expected lists come from the rules as they are defined.
  const std::vector<std::string> kPieces = {"a", "B", "c", ".", "/", "Ä", "ä", "\xff", "0", "1"};
  std::mt19937 rng(20261231);
  const auto random_text = [&](size_t max_pieces) {
    std::string s;
    for (size_t n = 1 + rng() % max_pieces; n > 0; --n) s += kPieces[rng() % kPieces.size()];
    return s;
  };
  const auto flip_case = [&](std::string s) {
    for (char& c : s) {
      if (rng() % 2 == 0) continue;
      if (c >= 'a' && c <= 'z')
        c -= 32;
      else if (c >= 'A' && c <= 'Z')
        c += 32;
    }
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    struct Dir {
      std::string path;
      DirEntries entries;
    };
    std::vector<Dir> dirs(3);
    for (Dir& d : dirs) {
      d.path = "/" + random_text(3) + "/" + random_text(3);
      for (int i = 0; i < 12; ++i) d.entries.Add(random_text(4), false);
    }
    // Patterns cut from the ends of the candidates, or random; a row takes some of them, and
    // some again.
    std::vector<std::string> pool;
    for (int i = 0; i < 60; ++i) {
      const Dir& d = dirs[rng() % dirs.size()];
      const std::string cand =
          i % 3 == 0 ? d.path
                     : d.path + "/" + std::string(d.entries.name(rng() % d.entries.size()));
      pool.push_back(i % 4 == 3 ? random_text(3)
                                : flip_case(cand.substr(cand.size() - 1 -
                                                        rng() % std::min<size_t>(cand.size(), 8))));
    }
    auto black = std::make_shared<config::BlackList>();
    for (int r = 0; r < 120; ++r) {
      std::string patterns;
      for (size_t n = 1 + rng() % 5; n > 0; --n) {
        if (!patterns.empty() || rng() % 8 == 0) patterns += ",";
        const std::string& p = pool[rng() % pool.size()];
        patterns += rng() % 8 == 0 ? "" : rng() % 4 == 0 ? flip_case(p) : p;
      }
      black->QueryDiskIllegalSoftware.Rows.push_back(
          {"R" + std::to_string(r % 90), patterns, rng() % 2 == 0 ? "true" : "false"});
    }

    const Matcher matcher(black);
    ResultMap result;
    Matcher::ApplyState state;
    matcher.Bind(&result, &state);
    ResultMap want;
    for (const config::QdistRow& row : black->QueryDiskIllegalSoftware.Rows) want.Slot(row.Name);
    for (const Dir& d : dirs) {
      Matcher::ScanScratch scratch;
      std::vector<Matcher::Hit> hits;
      matcher.Scan(d.path, d.entries, &scratch, &hits);
      matcher.Apply(d.path, d.entries, hits, &state);

      const std::string low_dir = Lower(d.path);
      const auto match = [&](const std::string& p) -> std::optional<std::string> {
        const std::string low = Lower(p);
        if (EndsWith(low_dir, low)) return d.path;
        for (size_t i = 0; i < d.entries.size(); ++i) {
          if (EndsWith(low_dir + "/" + Lower(d.entries.name(i)), low)) {
            return d.path + "/" + std::string(d.entries.name(i));
          }
        }
        return std::nullopt;
      };
      for (const config::QdistRow& row : black->QueryDiskIllegalSoftware.Rows) {
        std::vector<std::string> patterns;
        for (size_t start = 0; start <= row.IllegalSoftwareName.size();) {
          const size_t comma =
              std::min(row.IllegalSoftwareName.find(',', start), row.IllegalSoftwareName.size());
          if (comma > start)
            patterns.push_back(row.IllegalSoftwareName.substr(start, comma - start));
          start = comma + 1;
        }
        const std::set<std::string> different(patterns.begin(), patterns.end());
        const size_t slot = want.Slot(row.Name);
        std::vector<std::string> collected;
        std::set<std::string> matched;
        for (const std::string& p : patterns) {
          const std::optional<std::string> m = match(p);
          if (!m) continue;
          if (row.Concurrence != "true") {
            want.Add(slot, *m);
            continue;
          }
          collected.push_back(*m);
          matched.insert(p);
          if (matched.size() == different.size()) {
            for (const std::string& c : collected) want.Add(slot, c);
          }
        }
      }
    }
    EXPECT_EQ(Render(result), Render(want));
  }
}

}  // namespace
}  // namespace dulm::app
