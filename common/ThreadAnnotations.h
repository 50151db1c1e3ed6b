// Clang's thread-safety annotations (-Wthread-safety): which lock guards a member, which lock a
// function needs. Empty for other compilers.
#pragma once

#if defined(__clang__)
// Under clang, each macro below becomes the thread-safety attribute of the same meaning, which
// -Wthread-safety checks.
#define INKWISE_TSA(x) __attribute__((x))
#else
// Other compilers get empty expansions, so annotated code compiles unchanged and nothing is
// checked.
#define INKWISE_TSA(x)
#endif

// Marks a class as a lock; x is the kind of lock shown in clang's warnings.
#define CAPABILITY(x) INKWISE_TSA(capability(x))
#define SCOPED_CAPABILITY INKWISE_TSA(scoped_lockable)
#define GUARDED_BY(x) INKWISE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) INKWISE_TSA(pt_guarded_by(x))
#define REQUIRES(...) INKWISE_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) INKWISE_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) INKWISE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) INKWISE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) INKWISE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) INKWISE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) INKWISE_TSA(release_generic_capability(__VA_ARGS__))
#define EXCLUDES(...) INKWISE_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS INKWISE_TSA(no_thread_safety_analysis)
