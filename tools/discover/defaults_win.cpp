// Windows does not show what waits in a socket's receive queue, so the
// quiet rule stands alone and its period must also cover every gap between
// two reports: one pass of the worker, more on a loaded machine. Under Wine
// half a second lost replies in the lab and one second did not
// (docs/performance.md, "The shortest quiet period").
#include "options.h"

namespace discover {

const double DefaultQuietSeconds = 1.0;

}  // namespace discover
