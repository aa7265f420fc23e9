/* Tracepoint provider for the benchmark: the message's four fields, as one
   event that a session records and an identical one that nothing enables. */
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER krbench

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "krbench_tp.h"

#if !defined(KRBENCH_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define KRBENCH_TP_H

#include <lttng/tracepoint.h>

#define KRBENCH_ORDER_ARGS \
    LTTNG_UST_TP_ARGS(int, order, const char*, symbol, double, price, int, thread)
#define KRBENCH_ORDER_FIELDS                       \
    LTTNG_UST_TP_FIELDS(                           \
        lttng_ust_field_integer(int, order, order) \
        lttng_ust_field_string(symbol, symbol)     \
        lttng_ust_field_float(double, price, price) \
        lttng_ust_field_integer(int, thread, thread))

LTTNG_UST_TRACEPOINT_EVENT(krbench, order, KRBENCH_ORDER_ARGS, KRBENCH_ORDER_FIELDS)
LTTNG_UST_TRACEPOINT_EVENT(krbench, order_idle, KRBENCH_ORDER_ARGS, KRBENCH_ORDER_FIELDS)

#endif

#include <lttng/tracepoint-event.h>
