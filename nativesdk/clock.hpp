// The clock behind the durations of measured calls.
//
// Where the processor's time-stamp counter is invariant (it ticks at one
// rate whatever the core's frequency or sleep state, and the kernel itself
// keeps time with it), a reading is the counter, and a duration is a count
// of ticks scaled by a factor calibrated against CLOCK_MONOTONIC: about a
// third of the cost of a clock_gettime call. Elsewhere, or when
// ZEL_CLOCK=monotonic is set in the environment, a reading is
// CLOCK_MONOTONIC in nanoseconds, and durations are its differences.
// ZEL_CLOCK is read as the package's other settings are (blanks around it
// dropped, any case): unset, empty or "tsc" leaves the counter where it is
// invariant; any other value keeps it out too, and the package's set-up from
// the environment and its command line refuse that value by name.
//
// Calibration: the first factor comes from a window of about 100 us taken
// when the module starts (within about 0.1% of the monotonic clock's rate);
// each later calibration, made by the first reading that finds it due,
// measures the window since the previous one, and the windows double up to
// one second. From one second after start, a duration differs from what the
// monotonic clock would give by less than one part in 10^5 of it plus the
// reading jitter of either clock (tens of nanoseconds), and follows rate
// corrections of the monotonic clock within a second.
#pragma once

#include <stdint.h>
#include <time.h>

#include "common.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define ZEL_HAVE_TSC 1
#else
#define ZEL_HAVE_TSC 0
#endif

enum ZelClockKind : uint8_t {
    ZEL_CLOCK_MONOTONIC = 0,
    ZEL_CLOCK_TSC = 1,
};

// Zero-filled, it is the monotonic clock, which needs no set-up.
struct ZelClock {
    ZelClockKind kind;      // what readings are taken with
    bool tsc_invariant;     // whether the counter may be used at all here
    double ns_per_tick;     // the calibrated factor
    uint64_t next_calibration;  // the counter reading from which a calibration is due
    uint64_t window;            // ticks of the last calibration window
    uint64_t base_ticks;        // the counter at the last calibration
    uint64_t base_ns;           // CLOCK_MONOTONIC at the last calibration
};

// One reading: which clock it was taken with travels along, so that a
// duration never mixes readings of two clocks.
struct ZelInstant {
    uint64_t value;  // ticks or ns; 0 when the monotonic clock could not be read
    ZelClockKind kind;
};

// Reads the monotonic clock behind the durations and get_time; a failed read
// leaves {0, 0} and answers false.
static inline bool zelclock_now(struct timespec* ts) {
    if (ZEL_UNLIKELY(clock_gettime(CLOCK_MONOTONIC, ts) < 0)) {
        ts->tv_sec = 0;
        ts->tv_nsec = 0;
        return false;
    }
    return true;
}

// A reading in nanoseconds. Differences of two readings, taken modulo 2^64,
// are the durations.
static inline uint64_t zelclock_ns(const struct timespec* ts) {
    return (uint64_t)ts->tv_sec * 1000000000ULL + (uint64_t)ts->tv_nsec;
}

// Whether a ZEL_CLOCK value (null when unset) leaves the counter in use.
bool zelclock_counter_allowed(const char* setting);
// Chooses the clock (the environment, then the machine) and calibrates it.
void zelclock_init(ZelClock* clock);
// In a forked child: calibration starts over from this moment.
void zelclock_after_fork(ZelClock* clock);
// Takes readings with the counter (true) or the monotonic clock (false).
// The counter is refused (false) where it is not invariant.
bool zelclock_use_tsc(ZelClock* clock, bool tsc);
// A calibration, due at the counter reading `now`.
void zelclock_calibrate(ZelClock* clock, uint64_t now);

static inline ZelInstant zelclock_read(ZelClock* clock) {
#if ZEL_HAVE_TSC
    if (ZEL_LIKELY(clock->kind == ZEL_CLOCK_TSC)) {
        uint64_t now = __rdtsc();
        if (ZEL_UNLIKELY(now >= clock->next_calibration)) {
            zelclock_calibrate(clock, now);
        }
        return {now, ZEL_CLOCK_TSC};
    }
#endif
    struct timespec ts;
    if (ZEL_UNLIKELY(!zelclock_now(&ts))) {
        return {0, ZEL_CLOCK_MONOTONIC};
    }
    return {zelclock_ns(&ts), ZEL_CLOCK_MONOTONIC};
}

// The end reading of a call begun at `begin`, on the same clock, for
// zelclock_duration.
static inline ZelInstant zelclock_read_end(ZelClock* clock, ZelInstant begin) {
#if ZEL_HAVE_TSC
    if (ZEL_LIKELY(begin.kind == ZEL_CLOCK_TSC)) {
        return {__rdtsc(), ZEL_CLOCK_TSC};
    }
#endif
    (void)clock;
    struct timespec ts;
    if (ZEL_UNLIKELY(!zelclock_now(&ts))) {
        return {0, ZEL_CLOCK_MONOTONIC};
    }
    return {zelclock_ns(&ts), ZEL_CLOCK_MONOTONIC};
}

// Nanoseconds from `begin` to `end` (modulo 2^64 on the monotonic clock, as
// its differences are). A reading that failed gives 0.
static inline uint64_t zelclock_duration(const ZelClock* clock, ZelInstant begin,
                                         ZelInstant end) {
    if (ZEL_LIKELY(end.kind == ZEL_CLOCK_TSC)) {
        // The counter never runs backwards on one machine, but two cores'
        // counters may differ by a few ticks.
        return end.value > begin.value
                   ? (uint64_t)((double)(end.value - begin.value) * clock->ns_per_tick)
                   : 0;
    }
    return end.value != 0 && begin.value != 0 ? end.value - begin.value : 0;
}
