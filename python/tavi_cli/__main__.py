"""Lets the command run as `python -m tavi_cli`."""

import sys

from tavi_cli.main import main

sys.exit(main())
