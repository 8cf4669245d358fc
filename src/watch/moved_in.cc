#include "watch/moved_in.h"

#include <utility>
#include <vector>

#include "app/dirlist.h"
#include "app/result_map.h"

namespace dulm::watch {

MovedIn ListMovedIn(const std::string& path, const app::Matcher& matcher, env::Env* env,
                    size_t max_entries) {
  MovedIn out;
  app::DirLister lister(env);
  app::Listing listing;
  app::Matcher::ScanScratch scratch;
  std::vector<app::Matcher::Hit> hits;
  app::ResultMap result;
  app::Matcher::ApplyState apply;
  matcher.Bind(&result, &apply);
  std::vector<size_t> counted(result.size(), 0);  // paths of each row seen so far
  std::vector<std::string> pending = {path};       // depth first
  size_t listed = 0;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    lister.List(dir, /*follow_last=*/false, &listing);
    listed += listing.entries.size();
    if (listed > max_entries) {
      out.matched = true;
      out.too_large = true;
      return out;
    }
    hits.clear();
    matcher.Scan(dir, listing.entries, &scratch, &hits);
    if (!hits.empty()) {
      matcher.Apply(dir, listing.entries, hits, &apply);
      for (size_t r = 0; r < result.size(); ++r) {
        const std::vector<std::string>& paths = result.entries()[r].paths;
        for (; counted[r] < paths.size(); ++counted[r]) {
          const std::string& p = paths[counted[r]];
          // Below `path`, a directory whose name begins with "." (the match itself, or one on
          // its way): a walk that is not full passes it over.
          const bool hidden = p.find("/.", path.size()) != std::string::npos;
          if (!out.matched) out.first = p;
          out.matched = true;
          if (!hidden) {
            out.hidden_only = false;
            out.first = p;
            return out;
          }
          out.hidden_only = true;
        }
      }
    }
    for (size_t i = listing.entries.size(); i-- > 0;) {
      if (listing.entries.is_dir(i)) pending.push_back(dir + "/" + std::string(listing.entries.name(i)));
    }
  }
  return out;
}

}  // namespace dulm::watch
