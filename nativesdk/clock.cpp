#include "clock.hpp"

#include <stdint.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// A calibration window never grows past about one second of ticks (the
// factor is updated at least that often), and a window whose rate differs
// from the current factor by more than this fraction (a suspend the
// monotonic clock did not count, say) moves the base without changing it.
static const double ZEL_CLOCK_MAX_RATE_CHANGE = 0.02;
static const uint64_t ZEL_CLOCK_FIRST_WINDOW_NS = 100000;

#if ZEL_HAVE_TSC

// Whether the first line of the file that starts with `field` holds `word`
// as a whole word.
static bool file_line_has_word(const char* path, const char* field, const char* word) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) {
        return false;
    }
    char line[8192];
    bool found = false;
    size_t field_length = strlen(field);
    size_t word_length = strlen(word);
    while (!found && fgets(line, sizeof line, file) != nullptr) {
        if (strncmp(line, field, field_length) != 0) {
            continue;
        }
        for (const char* at = strstr(line, word); at != nullptr; at = strstr(at + 1, word)) {
            char before = at == line ? ' ' : at[-1];
            char after = at[word_length];
            if ((before == ' ' || before == '\t' || before == ':') &&
                (after == ' ' || after == '\n' || after == '\0')) {
                found = true;
                break;
            }
        }
        break;  // the first matching line speaks for every processor
    }
    fclose(file);
    return found;
}

// The counter may stand in for the monotonic clock only where the kernel
// keeps time with it and the processor declares it invariant: a constant
// rate whatever the core's frequency, ticking on in sleep states.
static bool tsc_is_invariant(void) {
    FILE* file = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
    if (file == nullptr) {
        return false;
    }
    char source[64] = {0};
    bool is_tsc = fgets(source, sizeof source, file) != nullptr && strcmp(source, "tsc\n") == 0;
    fclose(file);
    return is_tsc && file_line_has_word("/proc/cpuinfo", "flags", "constant_tsc") &&
           file_line_has_word("/proc/cpuinfo", "flags", "nonstop_tsc");
}

// A counter reading and a monotonic one taken together: the counter read on
// both sides of the monotonic read, and their mean taken. Of a few tries the
// one whose monotonic read took the fewest ticks is kept: a read that a page
// fault or an interrupt stretched (a forked child's first reads fault) would
// put the mean microseconds away from the moment the clock was read.
static bool read_pair(uint64_t* ticks, uint64_t* ns) {
    enum { TRIES = 5 };
    uint64_t best_gap = UINT64_MAX;
    *ticks = 0;
    *ns = 0;
    for (int i = 0; i < TRIES; i++) {
        struct timespec ts;
        uint64_t before = __rdtsc();
        bool ok = zelclock_now(&ts);
        uint64_t after = __rdtsc();
        if (!ok) {
            return false;
        }
        if (after >= before && after - before < best_gap) {
            best_gap = after - before;
            *ticks = before + (after - before) / 2;
            *ns = zelclock_ns(&ts);
        }
    }
    return best_gap != UINT64_MAX;
}

// A first factor, from a window of about 100 us spent waiting.
static bool first_calibration(ZelClock* clock) {
    uint64_t ticks0, ns0, ticks1, ns1;
    if (!read_pair(&ticks0, &ns0)) {
        return false;
    }
    do {
        if (!read_pair(&ticks1, &ns1)) {
            return false;
        }
    } while (ns1 - ns0 < ZEL_CLOCK_FIRST_WINDOW_NS && ns1 >= ns0);
    if (ns1 <= ns0 || ticks1 <= ticks0) {
        return false;
    }
    clock->ns_per_tick = (double)(ns1 - ns0) / (double)(ticks1 - ticks0);
    clock->base_ticks = ticks1;
    clock->base_ns = ns1;
    clock->window = ticks1 - ticks0;
    clock->next_calibration = ticks1 + 2 * clock->window;
    return true;
}

void zelclock_calibrate(ZelClock* clock, uint64_t) {
    uint64_t ticks, ns;
    if (!read_pair(&ticks, &ns)) {
        clock->next_calibration = __rdtsc() + clock->window;
        return;
    }
    if (ticks > clock->base_ticks && ns > clock->base_ns) {
        double rate = (double)(ns - clock->base_ns) / (double)(ticks - clock->base_ticks);
        double change = rate / clock->ns_per_tick - 1.0;
        if (change < ZEL_CLOCK_MAX_RATE_CHANGE && change > -ZEL_CLOCK_MAX_RATE_CHANGE) {
            clock->ns_per_tick = rate;
        }
    }
    uint64_t second = (uint64_t)(1e9 / clock->ns_per_tick);
    uint64_t window = 2 * clock->window;
    clock->window = window < second ? window : second;
    clock->base_ticks = ticks;
    clock->base_ns = ns;
    clock->next_calibration = ticks + clock->window;
}

#endif  // ZEL_HAVE_TSC

// Whether `text`, once blanks around it are dropped, is `expected` in any case.
static bool is_word(const char* text, const char* expected) {
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') {
        text++;
    }
    size_t length = strlen(expected);
    if (strncasecmp(text, expected, length) != 0) {
        return false;
    }
    for (text += length; *text != '\0'; text++) {
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') {
            return false;
        }
    }
    return true;
}

bool zelclock_counter_allowed(const char* setting) {
    if (setting == nullptr || is_word(setting, "") || is_word(setting, "tsc")) {
        return true;
    }
    // "monotonic", and anything else: the clock that is right everywhere.
    return false;
}

void zelclock_init(ZelClock* clock) {
    *clock = ZelClock{};
#if ZEL_HAVE_TSC
    if (!zelclock_counter_allowed(getenv("ZEL_CLOCK"))) {
        return;
    }
    if (tsc_is_invariant() && first_calibration(clock)) {
        clock->tsc_invariant = true;
        clock->kind = ZEL_CLOCK_TSC;
    }
#endif
}

void zelclock_after_fork(ZelClock* clock) {
#if ZEL_HAVE_TSC
    if (clock->tsc_invariant) {
        // The factor holds (one machine, one counter); the next window
        // starts here, as long as the parent's last one, so that the child
        // checks the factor against readings of its own.
        uint64_t ticks, ns;
        if (read_pair(&ticks, &ns)) {
            clock->base_ticks = ticks;
            clock->base_ns = ns;
            clock->next_calibration = ticks + clock->window;
        }
    }
#else
    (void)clock;
#endif
}

bool zelclock_use_tsc(ZelClock* clock, bool tsc) {
    if (tsc && !clock->tsc_invariant) {
        return false;
    }
    clock->kind = tsc ? ZEL_CLOCK_TSC : ZEL_CLOCK_MONOTONIC;
    return true;
}
