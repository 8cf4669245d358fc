#include "app/matcher.h"

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/lowercase.h"
#include "gtest/gtest.h"

namespace dulm::app {
namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(MatcherTest, ScanAndApplyAgreeWithTheSuffixRuleOnRandomPatterns) {
  // Many patterns over a few characters, so that trie nodes have from one to dozens of edges;
  // each row one pattern, so the expected match is the rule itself: the directory when it
  // ends with the pattern, else the first name whose candidate path does.
  const std::vector<std::string> kPieces = {"a", "B", "c", "D", "e", ".", "/", "Ä", "ä", "x",
                                            "\xff", "0", "1", "2", "3", "4", "5", "6", "7", "8"};
  std::mt19937 rng(20261230);
  const auto random_text = [&](size_t max_pieces) {
    std::string s;
    for (size_t n = 1 + rng() % max_pieces; n > 0; --n) s += kPieces[rng() % kPieces.size()];
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    // A long directory path, of which the scan is given only the end TailBytes says.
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
    const Matcher matcher(black);
    const size_t cut = dir.rfind('/', dir.size() - matcher.TailBytes());
    const std::string_view tail = std::string_view(dir).substr(cut);
    Matcher::ScanScratch scratch;
    std::vector<Matcher::Hit> hits;
    matcher.Scan(tail, entries, &scratch, &hits);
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
}

}  // namespace
}  // namespace dulm::app
