// Lock annotations that clang's -Wthread-safety checks; other compilers see nothing.
//
// Mark a field that a mutex guards with GUARDED_BY(mu_), a function that needs a lock held
// with EXCLUSIVE_LOCKS_REQUIRED(mu_), one that takes it itself with LOCKS_EXCLUDED(mu_); a
// lock type is LOCKABLE, a scoped holder SCOPED_LOCKABLE.
//
// The names are Abseil's unprefixed ones (the LevelDB spelling): its header defines them for
// any file that includes an Abseil header, so defining our own would collide.

#ifndef DULM_PLATFORM_SYNC_THREAD_ANNOTATIONS_H_
#define DULM_PLATFORM_SYNC_THREAD_ANNOTATIONS_H_

#include "absl/base/thread_annotations.h"

#endif  // DULM_PLATFORM_SYNC_THREAD_ANNOTATIONS_H_
