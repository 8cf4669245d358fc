#include "watch/name_filter.h"

#include <utility>

#include "app/buffer.h"
#include "app/lowercase.h"
#include "config/config.h"
#include "db/db.h"

namespace dulm::watch {

const app::Matcher* NameFilter::Current() {
  const uint64_t version = config::Get().Black.Version();
  if (version != version_ || !looked_) {
    version_ = version;
    looked_ = true;
    std::shared_ptr<const config::BlackList> black = config::Get().Black.Get();
    if (black == nullptr) {
      // Between checks: the one the last check used is in the store. The one prepared goes
      // first, so that two blacklists are not held at once.
      Prepare(nullptr);
      black = Stored();
    }
    if (black != black_) Prepare(std::move(black));
  }
  return matcher_.get();
}

bool NameFilter::MayMatch(std::string_view name, const std::function<std::string()>& dir_path) {
  if (Current() == nullptr || name.empty()) return false;
  // Most names end no pattern, which their last bytes show.
  if (!matcher_->MayEnd(name)) return false;
  low_.clear();
  app::AppendLower(name, &low_);
  if (matcher_->AnySuffix(low_)) return true;
  if (!path_ends_.contains(low_)) return false;
  // A pattern that holds "/" may end inside the directory's path.
  std::string dir = dir_path();
  if (dir.empty()) return false;
  low_.clear();
  app::AppendLower(dir, &low_);
  low_.push_back('/');
  app::AppendLower(name, &low_);
  return matcher_->AnySuffix(low_);
}

std::shared_ptr<const config::BlackList> NameFilter::Stored() {
  std::string bytes = db::Select("bl");
  if (bytes.empty()) return nullptr;
  auto black = std::make_shared<config::BlackList>();
  if (!app::Decode(bytes, black.get()).ok() || !black->Success) return nullptr;
  return black;
}

void NameFilter::Prepare(std::shared_ptr<const config::BlackList> black) {
  black_ = std::move(black);
  matcher_.reset();
  path_ends_.clear();
  if (black_ == nullptr) return;
  for (const config::QdistRow& row : black_->QueryDiskIllegalSoftware.Rows) {
    config::ForEachPattern(row.IllegalSoftwareName, [&](std::string_view p) {
      const size_t slash = p.rfind('/');
      if (slash != std::string_view::npos && slash + 1 < p.size()) {
        path_ends_.insert(app::Lower(p.substr(slash + 1)));
      }
    });
  }
  matcher_ = std::make_unique<app::Matcher>(black_);
}

}  // namespace dulm::watch
