"""python -m quenra: the quenra-specan command."""

import sys

from .cli import main

sys.exit(main())
