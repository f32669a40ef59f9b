// Lock rules that clang's -Wthread-safety checks: what a mutex guards, which functions need it held or
// not held, and which take or release it. Under another compiler every macro expands to nothing.
//
// The rules are checked by the clang build of the product libraries (scripts/check-thread-safety.sh,
// run by scripts/run-tests.sh). The analysis sees a lock held from the statement that takes it to the
// end of its scope or the statement that releases it; a function that releases a mutex for a while
// and takes it again before it returns (a condition wait, a call made without the lock) keeps it
// held in the analysis's eyes, as LevelDB's CondVar::Wait does.
#pragma once

#if defined(__clang__)
#define QAR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QAR_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (a mutex and the like).
#define CAPABILITY(x) QAR_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock for its lifetime (a guard).
#define SCOPED_CAPABILITY QAR_THREAD_ANNOTATION(scoped_lockable)
// On a data member: read and written only with the mutex held.
#define GUARDED_BY(x) QAR_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is read and written only with the mutex held.
#define PT_GUARDED_BY(x) QAR_THREAD_ANNOTATION(pt_guarded_by(x))
// On a mutex member: lock order; it is taken after (before) the mutexes named.
#define ACQUIRED_AFTER(...) QAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) QAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// On a function: called with the mutexes held (and returns with them held).
#define REQUIRES(...) QAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) REQUIRES(__VA_ARGS__)
// On a function: takes the mutexes and returns with them held.
#define ACQUIRE(...) QAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: releases mutexes held on entry.
#define RELEASE(...) QAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function returning bool: holds the mutexes on return when it returns the given value.
#define TRY_ACQUIRE(...) QAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: called without the mutexes held (it takes them itself).
#define EXCLUDES(...) QAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: tells the analysis that the mutex is held from here on (checked by the caller's logic).
#define ASSERT_CAPABILITY(x) QAR_THREAD_ANNOTATION(assert_capability(x))
// On a function: returns the mutex named.
#define RETURN_CAPABILITY(x) QAR_THREAD_ANNOTATION(lock_returned(x))
// On a function whose lock handling the analysis cannot follow: not checked. Say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS QAR_THREAD_ANNOTATION(no_thread_safety_analysis)
