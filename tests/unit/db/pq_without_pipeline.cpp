// A stand-in for libpq 13 for the loader's test: every function the driver needs, under libpq's
// names, but none of pipeline mode (the two older functions only it uses are there). The
// loader only looks them up; none is ever called.
#include "db/pq_library.h"

#define VELNOR_STAND_IN(name)                                        \
  extern "C" void velnor_stand_in_##name() __asm__(#name);           \
  void velnor_stand_in_##name() {}

VELNOR_PQ_FUNCTIONS(VELNOR_STAND_IN)
VELNOR_STAND_IN(PQsendPrepare)
VELNOR_STAND_IN(PQsendQueryPrepared)
