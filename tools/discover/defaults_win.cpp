// Windows does not show what waits in a socket's receive queue, so the
// quiet rule stands alone; under Wine half a second lost replies in the lab
// and one second did not.
#include "options.h"

namespace discover {

const double DefaultQuietSeconds = QuietSecondsWithoutQueues;

}  // namespace discover
