// The server's allocator is jemalloc, linked into this program alone: its threads allocate from
// caches and arenas of their own, where glibc's two arenas made every thread take one of two
// locks per allocation, and it gives what a load freed back to the system by itself. Sanitizer
// builds leave it out (VELNOR_JEMALLOC=OFF): a sanitizer brings its own allocator.
#include <jemalloc/jemalloc.h>

// jemalloc's settings, read at its first allocation, before any of our code runs; defined in
// the program, this takes the place of the library's empty default. A background thread purges
// the pages that a load freed (what the threads' arenas kept of request bodies of tens of MiB)
// once they have lain unused for the decay time, also when no later request comes to do it.
// Ten seconds keeps them for a steady load, which reuses them rather than faulting in each
// body's pages anew, and still gives them back well within a minute. One thread serves every
// arena. Pages go straight back (muzzy decay 0): MADV_FREE'd ones would still count as the
// process's resident memory until the system runs short. An operator's MALLOC_CONF is read
// after this and wins, option by option (e.g. MALLOC_CONF=dirty_decay_ms:1000).
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:10000,muzzy_decay_ms:0";
