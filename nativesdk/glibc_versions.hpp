// Older glibc symbol versions for the few C library functions whose default
// version is newer than glibc 2.28, so that one build loads on every glibc
// from 2.28 on (the binary wheels' manylinux_2_28 tag), wherever it is built.
//
// CMakeLists.txt puts this header in front of every translation unit when the
// C library is glibc. It includes nothing, so that Python.h still comes first
// in each file. The first version of each function is still exported by every
// later glibc:
// - pthread_getattr_np (2.32), pthread_attr_getstack, pthread_key_create,
//   pthread_once and pthread_setspecific (2.34) got new versions when glibc
//   moved libpthread into libc; the old version is the
//   same function (one address for both), found in libpthread before 2.34,
//   which the extension names as a needed library for that reason.
// - exp and log (2.29) got versions without the old error-handling wrapper;
//   the old ones give the same results and also set errno on a range error.
//   Neither is called on the per-call path: sketch.cpp files whole
//   nanosecond durations through a table and takes a logarithm only for other
//   values.
// A new call into glibc whose default version is newer than 2.28 shows in
// tests/test_packaging.py, which reads the versions the built module asks for.
#pragma once

#if defined(__x86_64__) && !defined(__ILP32__)
#define ZEL_GLIBC_FIRST_VERSION "GLIBC_2.2.5"
#elif defined(__aarch64__)
#define ZEL_GLIBC_FIRST_VERSION "GLIBC_2.17"
#endif

#ifdef ZEL_GLIBC_FIRST_VERSION
__asm__(".symver pthread_getattr_np, pthread_getattr_np@" ZEL_GLIBC_FIRST_VERSION);
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@" ZEL_GLIBC_FIRST_VERSION);
__asm__(".symver pthread_key_create, pthread_key_create@" ZEL_GLIBC_FIRST_VERSION);
__asm__(".symver pthread_once, pthread_once@" ZEL_GLIBC_FIRST_VERSION);
__asm__(".symver pthread_setspecific, pthread_setspecific@" ZEL_GLIBC_FIRST_VERSION);
__asm__(".symver exp, exp@" ZEL_GLIBC_FIRST_VERSION);
__asm__(".symver log, log@" ZEL_GLIBC_FIRST_VERSION);
#endif
