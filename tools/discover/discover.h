// The pure part of varnholt-discover, one job a header: the command line
// (options.h), the rule that ends a search (search.h), the folding of the
// reports into devices (devices.h), the one list of fields (fields.h) that
// the outputs (output.h) read, the watch's comparison (watch.h), the
// adapters (adapters.h) and the messages (messages.h). Nothing here touches
// the network, the clock or the library's functions, so all of it is tested
// without them; the session and the two runs drive the instance.
#ifndef VARNHOLT_TOOLS_DISCOVER_DISCOVER_H
#define VARNHOLT_TOOLS_DISCOVER_DISCOVER_H

#include "adapters.h"
#include "devices.h"
#include "fields.h"
#include "messages.h"
#include "options.h"
#include "output.h"
#include "search.h"
#include "watch.h"

#endif  // VARNHOLT_TOOLS_DISCOVER_DISCOVER_H
