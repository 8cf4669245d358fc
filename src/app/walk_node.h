// The nodes of a walk (walker.cc): one per directory from its discovery to its matching, held
// by counted references and used again within the walk. Internal to the walker.
//
// Performance-critical: run bench/walk/run.sh before and after changing this (bench/walk).

#ifndef DULM_APP_WALK_NODE_H_
#define DULM_APP_WALK_NODE_H_

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/dirlist.h"
#include "app/matcher.h"
#include "platform/sync/mutex.h"

namespace dulm::app::internal {

// Longest order key kept; deeper directories share their ancestor's key (order is then only
// approximate, which costs look-ahead, not correctness).
constexpr size_t kMaxKey = 192;
// The count at which walkDir pauses before a directory.
constexpr int64_t kThrottleCount = 100;

// The open descriptor of a listed directory, kept while subdirectories still have to open
// relative to it; closed with the last of them.
struct DirHandle {
  DirHandle(int fd, std::atomic<int>* live) : fd(fd), live(live) {}
  ~DirHandle() {
    ::close(fd);
    live->fetch_sub(1, std::memory_order_relaxed);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  const int fd;
  std::atomic<int>* const live;
};

struct Node;
class NodeCache;

// Releases a node whose last reference went: back to the cache of the thread (NodeCache), or
// freed where the thread has none.
void ReleaseNode(Node* node);

// A counted reference to a node, as the walk's lists and queue hold them.
class NodeRef {
 public:
  NodeRef() = default;
  NodeRef(const NodeRef& other);
  NodeRef(NodeRef&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
  NodeRef& operator=(NodeRef other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~NodeRef() { reset(); }
  inline void reset();

  Node* get() const { return node_; }
  Node* operator->() const { return node_; }
  Node& operator*() const { return *node_; }
  explicit operator bool() const { return node_ != nullptr; }

 private:
  friend class NodeCache;
  explicit NodeRef(Node* node);  // the first reference to a node from the cache
  Node* node_ = nullptr;
};

// One directory of the walk, from its discovery (its parent was listed) to its matching.
// Nodes are used again within a walk (NodeCache): a node's strings and lists keep their room.
struct Node {
  enum State { kNew, kQueued, kClaimed, kDone };

  // The last component of the path (the whole path for the walk's root): a node keeps its
  // name, not its path, so that a deep chain costs memory in proportion to its depth.
  std::string name;
  // The parent node, null for the root. It outlives every listing of this node: a node leaves
  // the walk only after all its made subdirectories were entered.
  const Node* up = nullptr;
  std::shared_ptr<DirHandle> parent;  // the parent's descriptor, when it was kept
  // Walk order: the child ordinals from the root, order-preserving bytes; a node deeper than
  // kMaxKey ordinals has none and shares that of its ancestor `key_of`.
  std::string key;
  const Node* key_of = nullptr;
  uint64_t seq = 0;   // breaks ties between equal (cut) keys: later first
  int64_t count = 0;  // the count walkDir gets for this directory
  bool root = false;
  // The path may lead to passed-over directories (PassOver::NamesIn is asked only then).
  bool near_pass_over = false;
  // kNew/kQueued -> kClaimed by whoever lists it (one compare-and-swap) -> kDone.
  std::atomic<int> state{kNew};

  // Written by whoever claimed the node; read by the walking thread once kDone. Its entries
  // are the names of the hits alone, in order (the rest is not kept while the walk is below
  // this directory; it is listed again in the rare case that the blacklist's rows change).
  Listing listing;
  // The walked subdirectories: their names in entry order, of which the first `made` have
  // been made into nodes; those the walk has not entered yet are `pending`, in order. Nodes
  // are made a few at a time, so that a directory of a million subdirectories costs their
  // names, not a million nodes.
  // Held only when there are more than the nodes made at once.
  std::unique_ptr<DirEntries> subdirs;
  size_t subdir_count = 0;
  size_t made = 0;
  std::vector<NodeRef> pending;  // from pending_at on
  size_t pending_at = 0;
  std::vector<NodeRef> fresh;         // made and not yet queued for listing
  std::shared_ptr<DirHandle> handle;  // this directory's descriptor, while nodes remain to make
  const Matcher* matcher = nullptr;   // the blacklist `hits` were found with
  std::vector<Matcher::Hit> hits;
  size_t bytes = 0;  // memory counted in the look-ahead until the walking thread takes it

  size_t Subdirs() const { return subdir_count; }
  const std::string& OrderKey() const { return key_of != nullptr ? key_of->key : key; }
  // The path of the walk's root "/", under which children have no separator of their own.
  bool IsSlashRoot() const { return up == nullptr && name == "/"; }

  int64_t ChildCount() const { return (count >= kThrottleCount ? 0 : count) + 1; }
  bool Claim() {
    int s = state.load(std::memory_order_relaxed);
    while (s == kNew || s == kQueued) {
      if (state.compare_exchange_weak(s, kClaimed, std::memory_order_acquire)) return true;
    }
    return false;
  }

  // As a new node, with the room its strings and lists have kept.
  void Reset() {
    name.clear();
    up = nullptr;
    parent.reset();
    key.clear();
    key_of = nullptr;
    seq = 0;
    count = 0;
    root = false;
    near_pass_over = false;
    state.store(kNew, std::memory_order_relaxed);
    listing.open_error = absl::OkStatus();
    listing.read_error = absl::OkStatus();
    listing.starved = absl::OkStatus();
    listing.opened = false;
    listing.entries.Clear();
    subdirs.reset();
    subdir_count = 0;
    made = 0;
    pending.clear();
    pending_at = 0;
    fresh.clear();
    handle.reset();
    matcher = nullptr;
    hits.clear();
    bytes = 0;
  }

  std::atomic<uint32_t> refs{0};
};

inline NodeRef::NodeRef(Node* node) : node_(node) { node_->refs.store(1, std::memory_order_relaxed); }

inline NodeRef::NodeRef(const NodeRef& other) : node_(other.node_) {
  if (node_ != nullptr) node_->refs.fetch_add(1, std::memory_order_relaxed);
}

inline void NodeRef::reset() {
  Node* node = std::exchange(node_, nullptr);
  if (node != nullptr && node->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ReleaseNode(node);
  }
}

// Nodes free for use again, shared by the threads of one walk in batches: each thread keeps a
// few in its own NodeCache and goes to the pool only for a batch, so that making and dropping
// nodes on different threads costs neither the heap's lock nor one of the pool's per node.
class NodePool {
 public:
  static constexpr size_t kBatch = 64;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool() {
    for (Node* n : free_) delete n;
  }

  // Moves up to kBatch free nodes to *out.
  void Take(std::vector<Node*>* out) {
    sync::MutexLock lock(&mu_);
    const size_t n = std::min(kBatch, free_.size());
    out->insert(out->end(), free_.end() - n, free_.end());
    free_.resize(free_.size() - n);
  }
  // Takes the nodes of `nodes` from `from` on.
  void Give(std::vector<Node*>* nodes, size_t from) {
    sync::MutexLock lock(&mu_);
    free_.insert(free_.end(), nodes->begin() + from, nodes->end());
    nodes->resize(from);
  }

 private:
  sync::Mutex mu_;
  std::vector<Node*> free_ GUARDED_BY(mu_);
};

// One thread's free nodes, the cache that ReleaseNode uses on that thread while it lives.
class NodeCache {
 public:
  explicit NodeCache(NodePool* pool) : pool_(pool), outer_(current_) { current_ = this; }
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;
  ~NodeCache() {
    current_ = outer_;
    if (!free_.empty()) pool_->Give(&free_, 0);
  }

  NodeRef Make() {
    if (free_.empty()) pool_->Take(&free_);
    Node* n;
    if (free_.empty()) {
      n = new Node;
    } else {
      n = free_.back();
      free_.pop_back();
    }
    return NodeRef(n);
  }

  // The cache of this thread, null when it has none.
  static NodeCache* Current() { return current_; }

  static void Release(Node* node) {
    node->Reset();  // may release its children: before it is anyone's to use again
    NodeCache* cache = current_;
    if (cache == nullptr) {
      delete node;
      return;
    }
    cache->free_.push_back(node);
    if (cache->free_.size() >= 2 * NodePool::kBatch) {
      cache->pool_->Give(&cache->free_, NodePool::kBatch);
    }
  }

 private:
  NodePool* const pool_;
  NodeCache* const outer_;
  std::vector<Node*> free_;
  static thread_local NodeCache* current_;
};


}  // namespace dulm::app::internal

#endif  // DULM_APP_WALK_NODE_H_
