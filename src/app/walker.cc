#include "app/walker.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <queue>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "app/idle_priority.h"
#include "app/matcher.h"
#include "app/walk_node.h"
#include "config/config.h"
#include "platform/sync/mutex.h"

// How the threads of one walk share its nodes.
//
// Ownership. A node (walk_node.h) is made, as kNew, by whoever listed its parent, and is held by
// counted references: its parent's `pending` (the walking thread's way down), `fresh` (made and
// not yet queued), the queue, and a listing thread's `mine` (taken from the queue) and `found`
// (its listings' children, not yet queued). It goes back to a NodeCache with its last reference.
// Its state moves kNew -> kQueued (QueueChildren, under mu_) -> kClaimed -> kDone. Claim is one
// compare-and-swap from kNew or kQueued, by a listing thread when the node comes up in its share
// or by the walking thread when it reaches a node that nobody claimed yet; the other one then
// leaves it. The claimer alone writes the node's listing fields (listing, hits, subdirs, made,
// pending, fresh, handle, bytes). A listing thread moves the children it made out of `fresh`
// and then stores kDone; the walking thread, which lists what it claims itself and never
// stores kDone, reads those fields only after it has seen kDone (release and acquire), and from
// then on the node is its alone. The walking thread sleeps for a node still being listed on
// done_cv_ (AwaitListed): it names the node in awaited_ and then reads the state again, while
// the listing thread stores kDone and then reads awaited_, all sequentially consistent, so that
// one of the two always sees the other.
//
// The queue's lock mu_ guards the queue, its sequence numbers, the count of idle listing
// threads, window_full_ and stop_. Read without it: idle_seen_ and window_full_seen_, copies of
// idle_listers_ and window_full_ written under mu_, which only decide whether to take the lock
// now (a stale value queues or wakes a little later; both are decided again under the lock);
// current_, the newest matcher, published with release and kept until the walk's end, so a
// listing thread's copy stays valid; and the counters below, whose exact values matter to no
// decision but the look-ahead's.
//
// The look-ahead. ahead_dirs_ counts directories a listing thread listed and the walking thread
// has not taken yet (added after the listing, taken off when the walking thread takes it);
// ahead_bytes_ the memory of made nodes and of their listings until the walking thread takes
// them. A listing thread that finds either at its bound (kAheadDirs, kAheadBytes) takes no more
// work and sets window_full_; the walking thread wakes the listing threads once both have come
// back to half. Directories the walking thread lists itself are counted in the bytes only.
// Each listing, by any thread, also holds one of the process's kListingSlots (dirlist.h).

namespace dulm::app {
namespace {

using internal::DirHandle;
using internal::kMaxKey;
using internal::kThrottleCount;
using internal::Node;
using internal::NodeCache;
using internal::NodePool;
using internal::NodeRef;

// How far listings may run ahead of the walking thread. The walking thread now and then waits
// for a large directory that a listing thread is still reading; room for many directories
// lets the other listing threads go on meanwhile (the bytes still bound the memory).
constexpr size_t kAheadDirs = 16384;
constexpr size_t kAheadBytes = 16 << 20;
// Directory descriptors a walk keeps open so that subdirectories open relative to them.
constexpr int kMaxKeptDirs = 128;
constexpr size_t kCacheLine = 64;
// Attempts at the queue's lock before waiting for it.
constexpr int kLockSpins = 32;
// Directories a listing thread takes from the queue at once, at most.
constexpr size_t kTakeAtOnce = 4;
// Subdirectories made into nodes ahead of the walk, per directory.
constexpr size_t kMakeAhead = 64;

}  // namespace

namespace internal {

thread_local NodeCache* NodeCache::current_ = nullptr;

void ReleaseNode(Node* node) { NodeCache::Release(node); }

}  // namespace internal

namespace {

// A node waiting in the queue, with the first bytes of its order key beside it: the queue's
// comparisons then rarely reach into the nodes, which were last written on other processors
// (and each such reach is a cache miss while the queue's lock is held).
struct Queued {
  static constexpr size_t kInline = 16;

  explicit Queued(NodeRef n) : node(std::move(n)) {
    const std::string& key = node->OrderKey();
    len = key.size();
    unsigned char bytes[kInline] = {};
    std::memcpy(bytes, key.data(), std::min(len, kInline));
    for (size_t i = 0; i < 8; ++i) {
      k0 = k0 << 8 | bytes[i];
      k1 = k1 << 8 | bytes[8 + i];
    }
    seq = node->seq;
  }

  // The order of the keys as strings, then the later seq first. Equal inline bytes of two keys
  // no longer than them (zeros past a key's end, which its own bytes may be) mean the shorter
  // key is a prefix of the other.
  bool After(const Queued& o) const {
    if (k0 != o.k0) return k0 > o.k0;
    if (k1 != o.k1) return k1 > o.k1;
    int c;
    if (len <= kInline && o.len <= kInline) {
      c = len < o.len ? -1 : len > o.len ? 1 : 0;
    } else {
      c = node->OrderKey().compare(o.node->OrderKey());
    }
    return c > 0 || (c == 0 && seq < o.seq);
  }

  uint64_t k0 = 0, k1 = 0;
  size_t len = 0;
  uint64_t seq = 0;
  NodeRef node;
};

struct Later {
  bool operator()(const Queued& a, const Queued& b) const { return a.After(b); }
};

// Heap bytes of a string beyond the object itself.
size_t HeapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Working memory for spelling out a node's path from its ancestors' names.
struct PathScratch {
  std::vector<const Node*> chain;
  std::string full;
  std::string tail;
};

// What a thread that lists keeps from one listing to the next, so that a listing costs no
// allocation once the buffers have grown.
struct ListScratch {
  Matcher::ScanScratch scan;
  PathScratch path;
  Listing listing;
  DirEntries subdirs;  // the walked subdirectories of the directory being listed
};

// Appends the path of `node` made of the nodes from `from` (an ancestor, or the root) down:
// the whole path when `from` is the root, else "/" and the names from `from` on.
void AppendPath(const Node* node, const Node* from, PathScratch* ps, std::string* out) {
  ps->chain.clear();
  for (const Node* n = node;; n = n->up) {
    ps->chain.push_back(n);
    if (n == from) break;
  }
  for (size_t i = ps->chain.size(); i-- > 0;) {
    const Node* n = ps->chain[i];
    if (n->up != nullptr && (n == from || !n->up->IsSlashRoot())) out->push_back('/');
    out->append(n->name);
  }
}

// The path of `node` (spelt out from its ancestors when `known` is null), made when needed.
class NodePath : public DirPath {
 public:
  NodePath(const Node* node, const std::string* known, PathScratch* ps)
      : node_(node), known_(known), ps_(ps) {}
  const std::string& Full() override {
    if (known_ != nullptr) return *known_;
    if (!built_) {
      ps_->full.clear();
      const Node* root = node_;
      while (root->up != nullptr) root = root->up;
      AppendPath(node_, root, ps_, &ps_->full);
      built_ = true;
    }
    return ps_->full;
  }

 private:
  const Node* const node_;
  const std::string* const known_;
  PathScratch* const ps_;
  bool built_ = false;
};

// A suffix of `path` that begins with "/" and is at least `bytes` long, or the whole path.
std::string_view PathTail(std::string_view path, size_t bytes) {
  if (path.size() <= bytes) return path;
  const size_t cut = path.rfind('/', path.size() - bytes);
  return cut == std::string_view::npos ? path : path.substr(cut);
}

// The same for `node`, spelt out from the fewest ancestors that make it (into ps->tail).
std::string_view NodeTail(const Node* node, size_t bytes, PathScratch* ps) {
  const Node* from = node;
  for (size_t have = node->name.size() + 1; have < bytes && from->up != nullptr;) {
    from = from->up;
    have += from->name.size() + 1;
  }
  ps->tail.clear();
  AppendPath(node, from, ps, &ps->tail);
  return ps->tail;
}

void AppendOrdinal(std::string* key, uint32_t v) {
  if (v < 0x7F) {
    key->push_back(static_cast<char>(v));
    return;
  }
  key->push_back(0x7F);
  for (int shift = 24; shift >= 0; shift -= 8) key->push_back(static_cast<char>(v >> shift));
}

class Walk {
 public:
  Walk(ResultMap* result, bool full, const WalkOptions& options)
      : result_(result),
        full_(full),
        options_(options),
        env_(options.env),
        lister_(env_, options.read_buffer_bytes) {}

  void Run(int64_t count, const std::string& dir);

 private:
  struct Frame {
    NodeRef node;
    size_t path_len = 0;
  };

  class ScanSink;

  // Walking thread: the matcher of the blacklist as it is now, made once per blacklist (a
  // blacklist with the same rows as the one before keeps its matcher).
  const Matcher* CurrentMatcher();
  // Makes nodes of the subdirectories of `node` (named by `subdirs`) up to number `upto`,
  // into node->pending and node->fresh, and counts them in the look-ahead. `dir` is the path
  // of `node`, needed only when node->near_pass_over.
  void Make(Node* node, const DirEntries& subdirs, std::string_view dir, size_t upto);
  // Whether some passed-over directory lies below the child `name` of `node` (at `dir`).
  bool LeadsToPassOver(std::string_view dir, const Node* node, std::string_view name) const;
  // Lists a claimed node and prepares its children and hits. Any thread; `known` is the
  // node's path where the caller has it (the walking thread).
  void Fill(Node* node, DirLister* lister, ListScratch* ls, const std::string* known);
  // REQUIRES: mu_ held. Queues `fresh` (left empty) for the listing threads and returns how
  // many idle ones to wake for them, at most `wake`: the caller wakes them (Wake) once it has
  // let go of the lock, so that no thread waits for the lock while another wakes a third.
  size_t QueueChildren(std::vector<NodeRef>* fresh, size_t wake) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Wake(size_t listers);
  // Takes mu_, spinning a little first: it is held briefly and often, and a thread put to
  // sleep for it (and woken again) costs far more than the wait.
  void LockQueue() EXCLUSIVE_LOCK_FUNCTION(mu_);
  // Walking thread: the listing of `node` (whose path is path_), listed here or taken from a
  // listing thread.
  void TakeListing(Node* node);
  // Walking thread: waits until a listing thread has listed `node` (kDone).
  void AwaitListed(const Node* node);
  void Enter(NodeRef node);
  void Match(const Frame& frame);
  void ListerLoop();

  ResultMap* const result_;
  const bool full_;
  const WalkOptions& options_;
  env::Env* const env_;
  bool parallel_ = false;
  int threads_ = 1;  // listing threads meant to run (some may not have started)

  NodePool pool_;  // before every member that holds nodes

  // Walking thread only.
  DirLister lister_;
  ListScratch scratch_;
  std::vector<Frame> stack_;
  std::string path_;  // the path of the top frame; each frame's path is a prefix of it
  const Matcher* bound_ = nullptr;
  Matcher::ApplyState apply_;
  std::vector<Matcher::Hit> hits_;
  uint64_t took_ready_ = 0, took_waited_ = 0, took_self_ = 0;
  absl::Status failure_;  // the first listing starved of descriptors or memory
  // Every matcher of this walk, kept until its end (a blacklist rarely changes during one).
  std::vector<std::unique_ptr<const Matcher>> matchers_;
  // What the threads share is kept on cache lines of its own by how it is used, so that the
  // walking thread's fields, those every listing thread changes, and those read far more
  // often than written do not move between processors with each other's updates.
  // The newest of them, which listing threads scan with.
  alignas(kCacheLine) std::atomic<const Matcher*> current_{nullptr};
  // The blacklist current_ was last found to stand for.
  std::shared_ptr<const config::BlackList> seen_black_;
  // config::Get().Black's Version when seen_black_ was last found to be the blacklist.
  uint64_t seen_version_ = 0;

  alignas(kCacheLine) std::atomic<int> kept_dirs_{0};  // DirHandles alive
  std::atomic<uint64_t> dirs_{0};
  std::atomic<uint64_t> entries_{0};
  // Listed by a listing thread and not yet taken, and their bytes.
  alignas(kCacheLine) std::atomic<size_t> ahead_dirs_{0};
  std::atomic<size_t> ahead_bytes_{0};

  alignas(kCacheLine) sync::Mutex mu_;
  sync::CondVar work_cv_{&mu_};  // listing threads: work, or room ahead
  std::priority_queue<Queued, std::vector<Queued>, Later> queue_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  int idle_listers_ GUARDED_BY(mu_) = 0;
  bool window_full_ GUARDED_BY(mu_) = false;  // some listing thread waits for room
  bool stop_ GUARDED_BY(mu_) = false;
  // idle_listers_ as the listing threads read it without the lock, to decide whether to queue
  // what they found at once.
  alignas(kCacheLine) std::atomic<int> idle_seen_{0};
  // window_full_ as the walking thread reads it without the lock, which it would otherwise
  // take for every directory.
  std::atomic<bool> window_full_seen_{false};

  // The node the walking thread sleeps for, if any, and what it sleeps on.
  alignas(kCacheLine) std::atomic<const Node*> awaited_{nullptr};
  sync::Mutex done_mu_;
  sync::CondVar done_cv_{&done_mu_};
};

bool SameRows(const config::BlackList* a, const config::BlackList* b) {
  static const std::vector<config::QdistRow> kNone;
  const auto& x = a != nullptr ? a->QueryDiskIllegalSoftware.Rows : kNone;
  const auto& y = b != nullptr ? b->QueryDiskIllegalSoftware.Rows : kNone;
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](const config::QdistRow& r, const config::QdistRow& t) {
                      return r.Name == t.Name && r.IllegalSoftwareName == t.IllegalSoftwareName &&
                             r.Concurrence == t.Concurrence;
                    });
}

const Matcher* Walk::CurrentMatcher() {
  const uint64_t version = config::Get().Black.Version();
  const Matcher* m = current_.load(std::memory_order_relaxed);
  if (m != nullptr && version == seen_version_) return m;  // not replaced since
  seen_version_ = version;
  std::shared_ptr<const config::BlackList> black = config::Get().Black.Get();
  if (m != nullptr && black == seen_black_) return m;
  if (m == nullptr || !SameRows(m->source(), black.get())) {
    matchers_.push_back(std::make_unique<const Matcher>(black));
    m = matchers_.back().get();
    current_.store(m, std::memory_order_release);
  }
  seen_black_ = std::move(black);
  return m;
}

bool Walk::LeadsToPassOver(std::string_view dir, const Node* node, std::string_view name) const {
  const size_t len = dir.size() + (node->IsSlashRoot() ? 0 : 1) + name.size();
  for (const std::string& p : options_.pass_over->paths()) {
    if (p.size() <= len || p[len] != '/' || !p.starts_with(dir)) continue;
    if (!node->IsSlashRoot() && p[dir.size()] != '/') continue;
    if (std::string_view(p).substr(len - name.size(), name.size()) == name) return true;
  }
  return false;
}

void Walk::Make(Node* node, const DirEntries& subdirs, std::string_view dir, size_t upto) {
  const int64_t child_count = node->ChildCount();
  const Node* key_of = node->key_of != nullptr       ? node->key_of
                       : node->key.size() >= kMaxKey ? node
                                                     : nullptr;
  size_t bytes = 0;
  upto = std::min(upto, node->Subdirs());
  // Drop the entered ones first, so that pending holds no more than the nodes made ahead.
  node->pending.erase(node->pending.begin(), node->pending.begin() + node->pending_at);
  node->pending_at = 0;
  node->pending.reserve(node->pending.size() + (upto - node->made));
  if (parallel_) node->fresh.reserve(node->fresh.size() + (upto - node->made));
  for (; node->made < upto; ++node->made) {
    std::string_view name = subdirs.name(node->made);
    NodeRef c = NodeCache::Current()->Make();
    c->name.assign(name);
    c->up = node;
    c->count = child_count;
    c->parent = node->handle;
    if (key_of == nullptr && parallel_) {  // only the listing threads' queue orders by it
      c->key.reserve(node->key.size() + 5);
      c->key = node->key;
      AppendOrdinal(&c->key, static_cast<uint32_t>(node->made));
    }
    c->key_of = key_of;
    if (node->near_pass_over) c->near_pass_over = LeadsToPassOver(dir, node, name);
    // The node, its control block and what its strings hold.
    c->bytes = sizeof(Node) + 2 * sizeof(void*) + HeapBytes(c->name) + HeapBytes(c->key);
    bytes += c->bytes;
    if (parallel_) node->fresh.push_back(c);
    node->pending.push_back(std::move(c));
  }
  if (node->made == node->Subdirs()) {
    node->handle.reset();  // the made nodes hold it as long as they need it
    node->subdirs.reset();
  }
  ahead_bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

// The end of a node's path that a scan may need beyond the node's name (Matcher::DirTail):
// from the path where the caller has it, else spelt out from the fewest ancestors that make it.
class TailOfNode : public Matcher::DirTail {
 public:
  TailOfNode(const Node* node, const std::string* known, size_t bytes, PathScratch* ps)
      : node_(node), known_(known), bytes_(bytes), ps_(ps) {}
  std::string_view Tail() override {
    return known_ != nullptr ? PathTail(*known_, bytes_) : NodeTail(node_, bytes_, ps_);
  }

 private:
  const Node* const node_;
  const std::string* const known_;
  const size_t bytes_;
  PathScratch* const ps_;
};

// Scans a listing read by read as it comes: leaves out the passed-over entries, keeps the
// names of the walked subdirectories and of the names that matched, and nothing else, so that
// no directory is ever held whole.
class Walk::ScanSink : public ListingSink {
 public:
  // `dir` is the directory listed, at `path`; the scan gets its path as `end` and `more`
  // (Matcher::ScanBegin). The walked subdirectories go to `subdirs` unless it is null; the
  // names of the hits go to *kept (cleared first), which the hits then index.
  ScanSink(Walk* walk, const Node& dir, DirPath& path, std::string_view end, Matcher::DirTail* more,
           DirEntries* subdirs, const Matcher* matcher, Matcher::ScanScratch* scratch,
           std::vector<Matcher::Hit>* hits, DirEntries* kept)
      : full_(walk->full_),
        // Only the walk's root can be "/" (or "", whose child "tmp" is "/tmp" as well).
        under_root_(dir.up == nullptr && (dir.name == "/" || dir.name.empty())),
        pass_over_(dir.near_pass_over ? walk->options_.pass_over->NamesIn(path.Full()) : nullptr),
        subdirs_(subdirs),
        matcher_(matcher),
        scratch_(scratch),
        hits_(hits),
        kept_(kept) {
    kept_->Clear();
    matcher_->ScanBegin(end, more, scratch_, hits_);
  }

  void Take(const DirRecords& records) override {
    (void)records.ForEach([this](std::string_view name, bool is_dir) { Entry(name, is_dir); });
  }  // a failure is in the listing

  // After the listing: ends the scan.
  void Finish() { matcher_->ScanEnd(scratch_, hits_); }

  size_t listed() const { return listed_; }

 private:
  void Entry(std::string_view name, bool is_dir) {
    ++listed_;
    if (is_dir) {
      if (!full_ && (name.front() == '.' || (under_root_ && name == "tmp"))) {
        return;  // a hidden directory, or the child path "/tmp"
      }
      if (Contains(pass_over_, name)) return;  // in both modes
      if (subdirs_ != nullptr) subdirs_->Add(name, true);
    } else if (Contains(pass_over_, name)) {
      return;  // a file can be a mount point too (a device node bound from devtmpfs)
    }
    if (!matcher_->ScanName(name, 0, scratch_, hits_)) return;
    for (; named_ < hits_->size(); ++named_) {
      (*hits_)[named_].entry = static_cast<uint32_t>(kept_->size());
      kept_->Add(name, false);
    }
  }

  const bool full_;
  const bool under_root_;
  const std::vector<std::string>* const pass_over_;
  DirEntries* const subdirs_;
  const Matcher* const matcher_;
  Matcher::ScanScratch* const scratch_;
  std::vector<Matcher::Hit>* const hits_;
  DirEntries* const kept_;
  size_t named_ = 0;  // hits whose names are in *kept_
  size_t listed_ = 0;
};

void Walk::Fill(Node* node, DirLister* lister, ListScratch* ls, const std::string* known) {
  DirFrom from;
  if (node->parent != nullptr) {
    from.dirfd = node->parent->fd;
    from.name = node->name.c_str();
  }
  node->matcher = current_.load(std::memory_order_acquire);
  NodePath path(node, known, &ls->path);
  TailOfNode tail(node, known, node->matcher->TailBytes(), &ls->path);
  ls->subdirs.Clear();
  ScanSink sink(this, *node, path, node->name, node->up != nullptr ? &tail : nullptr, &ls->subdirs,
                node->matcher, &ls->scan, &node->hits, &node->listing.entries);
  int kept = -1;
  Listing& listing = ls->listing;  // the thread's, reused
  lister->List(path, node->root, &listing, from, &kept, &sink);
  node->parent.reset();
  sink.Finish();
  node->listing.open_error = std::move(listing.open_error);
  node->listing.read_error = std::move(listing.read_error);
  node->listing.starved = std::move(listing.starved);
  node->listing.opened = listing.opened;
  const size_t subdirs = ls->subdirs.size();
  node->subdir_count = subdirs;
  if (kept >= 0) {
    if (subdirs != 0 && kept_dirs_.fetch_add(1, std::memory_order_relaxed) < kMaxKeptDirs) {
      node->handle = std::make_shared<DirHandle>(kept, &kept_dirs_);
    } else {
      if (subdirs != 0) kept_dirs_.fetch_sub(1, std::memory_order_relaxed);
      ::close(kept);
    }
  }
  if (subdirs > kMakeAhead) {
    // More than are made at once: the node keeps their names until all are made.
    node->subdirs = std::make_unique<DirEntries>(std::move(ls->subdirs));
    node->subdirs->ShrinkToFit();
    ls->subdirs.Clear();
  }
  const size_t listed_bytes = node->listing.entries.bytes() +
                              (node->subdirs != nullptr ? node->subdirs->bytes() : 0) +
                              node->hits.capacity() * sizeof(Matcher::Hit);
  node->bytes += listed_bytes;
  ahead_bytes_.fetch_add(listed_bytes, std::memory_order_relaxed);
  Make(node, node->subdirs != nullptr ? *node->subdirs : ls->subdirs,
       node->near_pass_over ? std::string_view(path.Full()) : std::string_view(), kMakeAhead);
  dirs_.fetch_add(1, std::memory_order_relaxed);
  entries_.fetch_add(sink.listed(), std::memory_order_relaxed);
}

size_t Walk::QueueChildren(std::vector<NodeRef>* fresh, size_t wake) {
  if (!parallel_) {
    fresh->clear();
    return 0;
  }
  // Equal keys pop later-seq first, so number the nodes backwards: the first child first.
  const size_t n = fresh->size();
  const uint64_t base = seq_;
  seq_ += n;
  size_t queued = 0;
  for (size_t i = 0; i < n; ++i) {
    NodeRef& c = (*fresh)[i];
    c->seq = base + (n - 1 - i);
    if (c->count >= kThrottleCount) continue;  // listed by the walk itself, after its pause
    // A node that waited in a listing thread's list may have been claimed (and walked) by the
    // walking thread meanwhile.
    int state = Node::kNew;
    if (!c->state.compare_exchange_strong(state, Node::kQueued, std::memory_order_relaxed)) {
      continue;
    }
    queue_.push(Queued(std::move(c)));
    ++queued;
  }
  fresh->clear();
  if (window_full_) return 0;
  return std::min({wake, queued, static_cast<size_t>(idle_listers_)});
}

void Walk::LockQueue() {
  for (int spin = 0; spin < kLockSpins; ++spin) {
    if (mu_.TryLock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  mu_.Lock();
}

void Walk::AwaitListed(const Node* node) {
  for (int spin = 0; spin < kLockSpins; ++spin) {
    if (node->state.load(std::memory_order_acquire) == Node::kDone) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  sync::MutexLock lock(&done_mu_);
  awaited_.store(node, std::memory_order_seq_cst);
  while (node->state.load(std::memory_order_seq_cst) != Node::kDone) done_cv_.Wait();
  awaited_.store(nullptr, std::memory_order_relaxed);
}

void Walk::Wake(size_t listers) {
  for (size_t k = 0; k < listers; ++k) work_cv_.Signal();
}

void Walk::TakeListing(Node* node) {
  if (!parallel_) {
    Fill(node, &lister_, &scratch_, &path_);
    node->fresh.clear();
    return;
  }
  size_t ahead;
  if (node->Claim()) {
    // Not listed yet and nobody on it: list it here rather than wait.
    ++took_self_;
    Fill(node, &lister_, &scratch_, &path_);
    size_t wake;
    {
      sync::MutexLock lock(&mu_);
      wake = QueueChildren(&node->fresh, node->fresh.size());
    }
    Wake(wake);
    ahead = ahead_dirs_.load(std::memory_order_relaxed);
  } else {
    const bool waited = node->state.load(std::memory_order_acquire) != Node::kDone;
    if (waited) AwaitListed(node);
    ++(waited ? took_waited_ : took_ready_);
    ahead = ahead_dirs_.fetch_sub(1, std::memory_order_relaxed) - 1;
  }
  const size_t bytes = ahead_bytes_.fetch_sub(node->bytes, std::memory_order_relaxed) - node->bytes;
  if (ahead <= kAheadDirs / 2 && bytes <= kAheadBytes / 2 &&
      window_full_seen_.load(std::memory_order_relaxed)) {
    // Listing threads that stopped for room go on once half of it is free again.
    sync::MutexLock lock(&mu_);
    if (window_full_) {
      window_full_ = false;
      window_full_seen_.store(false, std::memory_order_relaxed);
      work_cv_.SignalAll();
    }
  }
}

void Walk::Enter(NodeRef node) {
  // path_ becomes the node's path: its parent's (the top frame's) and its name.
  if (node->up == nullptr) {
    path_.assign(node->name);
  } else {
    path_.resize(stack_.back().path_len);
    if (!node->up->IsSlashRoot()) path_.push_back('/');
    path_.append(node->name);
  }
  if (node->count >= kThrottleCount) absl::SleepFor(absl::Milliseconds(10));
  TakeListing(node.get());
  LogListingErrors(node->listing);
  if (!node->listing.starved.ok() && failure_.ok()) failure_ = node->listing.starved;
  stack_.push_back(Frame{std::move(node), path_.size()});
}

void Walk::Match(const Frame& frame) {
  Node& node = *frame.node;
  const std::string_view dir(path_.data(), frame.path_len);
  const Matcher* matcher = CurrentMatcher();
  if (matcher != bound_) {
    matcher->Bind(result_, &apply_);
    bound_ = matcher;
  }
  if (node.matcher == matcher) {
    matcher->Apply(dir, node.listing.entries, node.hits, &apply_);
    return;
  }
  // The blacklist was replaced since this directory was listed, and only its matched names
  // were kept: list it again.
  Listing again;
  const std::string full(dir);
  FixedDirPath path(full);
  DirEntries names;
  ScanSink sink(this, node, path, PathTail(dir, matcher->TailBytes()), nullptr, nullptr, matcher,
                &scratch_.scan, &hits_, &names);
  lister_.List(path, node.root, &again, {}, nullptr, &sink);
  sink.Finish();
  if (!again.starved.ok() && failure_.ok()) failure_ = again.starved;
  matcher->Apply(dir, names, hits_, &apply_);
}

void Walk::ListerLoop() {
  std::optional<IdlePriority> idle;
  if (options_.idle_priority) idle.emplace(WalkThread::kListing);
  DirLister lister(env_, options_.read_buffer_bytes);
  ListScratch scratch;
  NodeCache cache(&pool_);
  // Taken from the queue together, in walk order, and claimed one at a time as they come up
  // (the walking thread may claim one first): one lock for several directories when the
  // queue holds work enough for every thread.
  std::vector<NodeRef> mine;
  size_t next = 0;
  // The subdirectories of what this thread listed, not yet queued: queued at its next turn at
  // the lock, or at once when some listing thread is idle.
  std::vector<NodeRef> found;
  for (;;) {
    if (next == mine.size() || (!found.empty() && idle_seen_.load(std::memory_order_relaxed) > 0)) {
      if (next == mine.size()) {
        mine.clear();
        next = 0;
      }
      bool stopped = false;
      // mu_ is held from here to the Unlock below, and let go only to wake others meanwhile.
      LockQueue();
      size_t wake = QueueChildren(&found, SIZE_MAX);
      while (mine.empty()) {
        if (stop_) {
          stopped = true;
          break;
        }
        if (ahead_dirs_.load(std::memory_order_relaxed) >= kAheadDirs ||
            ahead_bytes_.load(std::memory_order_relaxed) >= kAheadBytes) {
          window_full_ = true;
          window_full_seen_.store(true, std::memory_order_relaxed);
        } else if (!queue_.empty()) {
          // A share of the queue, at most kTakeAtOnce.
          const size_t take = std::clamp<size_t>(queue_.size() / threads_, 1, kTakeAtOnce);
          while (mine.size() < take && !queue_.empty()) {
            mine.push_back(queue_.top().node);
            queue_.pop();
          }
          break;
        }
        if (wake != 0) {
          // Wake the others for the work just queued before this thread waits itself.
          mu_.Unlock();
          Wake(wake);
          wake = 0;
          LockQueue();
          continue;
        }
        ++idle_listers_;
        idle_seen_.store(idle_listers_, std::memory_order_relaxed);
        work_cv_.Wait();
        --idle_listers_;
        idle_seen_.store(idle_listers_, std::memory_order_relaxed);
      }
      mu_.Unlock();
      Wake(wake);
      if (stopped) return;
      continue;
    }
    NodeRef node = std::move(mine[next++]);
    if (!node->Claim()) continue;  // the walking thread took it
    Fill(node.get(), &lister, &scratch, nullptr);
    // Its children leave the node before the walking thread may take it (and with it the
    // node's own list, which it goes on to fill for a large directory).
    for (NodeRef& c : node->fresh) found.push_back(std::move(c));
    node->fresh.clear();
    ahead_dirs_.fetch_add(1, std::memory_order_relaxed);
    // Wakes the walking thread if it waits for this node (AwaitListed): the store of kDone
    // and the load of awaited_ are both sequentially consistent, so either the walking thread
    // sees kDone or this thread sees it waiting.
    node->state.store(Node::kDone, std::memory_order_seq_cst);
    if (awaited_.load(std::memory_order_seq_cst) == node.get()) {
      sync::MutexLock lock(&done_mu_);
      done_cv_.Signal();
    }
  }
}

void Walk::Run(int64_t count, const std::string& dir) {
  NodeCache cache(&pool_);
  std::optional<IdlePriority> idle;
  if (options_.idle_priority) idle.emplace(WalkThread::kWalking);
  (void)CurrentMatcher();  // the listing threads start with the blacklist as it is now
  const int threads = std::clamp(options_.threads == 0 ? DefaultListingThreads() : options_.threads,
                                 1, kListingSlots);
  std::vector<std::thread> listers;
  // Set before any listing thread starts, which reads them.
  parallel_ = threads > 1;
  threads_ = threads;
  if (threads > 1) {
    listers.reserve(threads);
    // A thread that cannot be started (a process or cgroup limit) is done without: the walk
    // goes on with those that started, or lists on this thread alone.
    for (int i = 0; i < threads; ++i) {
      try {
        listers.emplace_back([this] { ListerLoop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  if (listers.empty()) parallel_ = false;  // no other thread to see it

  NodeRef root = NodeCache::Current()->Make();
  root->name = dir;
  root->count = count;
  root->root = true;
  root->near_pass_over = options_.pass_over != nullptr && !options_.pass_over->empty();
  Enter(std::move(root));
  while (!stack_.empty() && failure_.ok()) {
    Frame& top = stack_.back();
    Node* node = top.node.get();
    if (node->pending.size() - node->pending_at < kMakeAhead / 2 && node->made < node->Subdirs()) {
      // Make the next few subdirectories into nodes, and let them be listed ahead.
      Make(node, *node->subdirs, std::string_view(path_.data(), top.path_len),
           node->made + kMakeAhead);
      size_t wake;
      {
        sync::MutexLock lock(&mu_);
        wake = QueueChildren(&node->fresh, node->fresh.size());
      }
      Wake(wake);
    }
    if (node->pending_at < node->pending.size()) {
      NodeRef child = std::move(node->pending[node->pending_at++]);
      if (node->pending_at == node->pending.size() && node->made == node->Subdirs()) {
        node->pending = {};  // the last subdirectory: nothing is kept for the way back up
        node->pending_at = 0;
      }
      Enter(std::move(child));
      continue;
    }
    Match(top);
    stack_.pop_back();
  }

  if (parallel_) {
    {
      sync::MutexLock lock(&mu_);
      stop_ = true;
    }
    work_cv_.SignalAll();
    for (std::thread& t : listers) t.join();
  }
  stack_.clear();
  if (options_.failure != nullptr) *options_.failure = failure_;
  if (options_.stats != nullptr) {
    options_.stats->threads = parallel_ ? static_cast<int>(listers.size()) : 1;
    options_.stats->dirs = dirs_.load();
    options_.stats->entries = entries_.load();
    options_.stats->ready = took_ready_;
    options_.stats->waited = took_waited_;
    options_.stats->self = took_self_;
  }
}

}  // namespace

int DefaultListingThreads() {
  cpu_set_t set;
  int cpus = 0;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(2 * cpus, 2, kListingSlots);
}

ResultMap& walkDir(int64_t count, ResultMap& result, const std::string& dir, bool full,
                   const WalkOptions& options) {
  {
    Walk walk(&result, full, options);
    walk.Run(count, dir);
  }
  // Give the walk's memory back to the system: freed in many small pieces, across the listing
  // threads' arenas, most of it would otherwise stay with the process.
  (void)::malloc_trim(0);
  return result;
}

}  // namespace dulm::app
