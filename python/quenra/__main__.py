"""python -m quenra: the quenra-specan command."""

import sys

from .cli import main

# Importing the module (as documentation tools do) must not run the command.
if __name__ == "__main__":
    sys.exit(main())
