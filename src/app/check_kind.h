// What a check is asked to be.

#ifndef DULM_APP_CHECK_KIND_H_
#define DULM_APP_CHECK_KIND_H_

namespace dulm::app {

// kPlanned: incremental and full as the "inc" and "full" records say. kFull: full whatever
// "full" says (for a name that arrived where only a full check looks: a hidden directory or
// /tmp), and recorded under "full" as a due one is.
enum class CheckKind { kPlanned, kFull };

// A check as the one who starts it asks for it.
struct CheckAsk {
  CheckKind kind = CheckKind::kPlanned;
  // Armed by the file-system watch: such a check uses a blacklist fetched a short while ago
  // again rather than fetching it (app::kArmedReuse).
  bool armed = false;
};

}  // namespace dulm::app

#endif  // DULM_APP_CHECK_KIND_H_
