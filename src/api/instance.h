// The instance record lives in core/instance.h, below every layer that
// uses it; this name stays for the programs outside the library (the
// benchmarks, the namespace test, a fuzz program) that include it.
#ifndef VARNHOLT_API_INSTANCE_H
#define VARNHOLT_API_INSTANCE_H

#include "core/instance.h"

#endif
