/* The probes of krbench_tp.h, linked into the benchmark. */
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "krbench_tp.h"
