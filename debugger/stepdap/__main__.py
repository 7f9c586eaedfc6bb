import sys

if __package__ in (None, ''):
    # Run as a file (python2.7 .../stepdap/__main__.py): make the package importable.
    import os
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from stepdap import cli

sys.exit(cli.main())
