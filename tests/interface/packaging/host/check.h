/* The checks of the C hosts: a check that fails prints its place and its
 * condition and counts in failures, which the host's exit status reports.
 * It stays beside host.c, which is built from copies of this folder. */
#ifndef VARNHOLT_HOST_CHECK_H
#define VARNHOLT_HOST_CHECK_H

#include <stdio.h>

static int failures;

#define CHECK(condition)                                           \
    do {                                                           \
        if (!(condition)) {                                        \
            printf("%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                            \
        }                                                          \
    } while (0)

#endif
