"""python -m varnholt: one discovery, printed as varnholt-discover prints it."""

import sys

from ._cli import main

sys.exit(main())
