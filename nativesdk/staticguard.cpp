// The guards of function-local statics, so that the extension needs nothing
// of the C++ runtime library (libstdc++), whose dynamic copy a minimal system
// may lack, and whose static copy, built against the build machine's glibc,
// asks for glibc 2.32 to 2.35 (__libc_single_threaded, pthread_once,
// _dl_find_object through its exception support).
//
// The compiler reads a guard's first byte (with acquire ordering) before it
// calls these: zero means not done. __cxa_guard_acquire returns 1 when the
// caller is to run the initialisation, then calls __cxa_guard_release; it
// returns 0 once another thread has finished it, waiting for that first.
// The second byte marks an initialisation under way. Hidden: the extension's
// own code binds to these, every other library in the process keeps its own.
// The extension is built without exceptions, so no initialisation throws;
// __cxa_guard_abort is there for the ABI's sake and leaves the guard not done.
#include <pthread.h>
#include <stdint.h>

namespace {

pthread_mutex_t guard_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t guard_finished = PTHREAD_COND_INITIALIZER;

inline unsigned char* guard_bytes(uint64_t* guard) {
    return reinterpret_cast<unsigned char*>(guard);
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) int __cxa_guard_acquire(uint64_t* guard) {
    unsigned char* bytes = guard_bytes(guard);
    if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) != 0) {
        return 0;
    }
    int run = 0;
    pthread_mutex_lock(&guard_lock);
    while (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) == 0) {
        if (bytes[1] == 0) {
            bytes[1] = 1;
            run = 1;
            break;
        }
        pthread_cond_wait(&guard_finished, &guard_lock);
    }
    pthread_mutex_unlock(&guard_lock);
    return run;
}

__attribute__((visibility("hidden"))) void __cxa_guard_release(uint64_t* guard) {
    unsigned char* bytes = guard_bytes(guard);
    pthread_mutex_lock(&guard_lock);
    bytes[1] = 0;
    __atomic_store_n(&bytes[0], 1, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&guard_finished);
    pthread_mutex_unlock(&guard_lock);
}

__attribute__((visibility("hidden"))) void __cxa_guard_abort(uint64_t* guard) {
    unsigned char* bytes = guard_bytes(guard);
    pthread_mutex_lock(&guard_lock);
    bytes[1] = 0;
    pthread_cond_broadcast(&guard_finished);
    pthread_mutex_unlock(&guard_lock);
}

}  // extern "C"
