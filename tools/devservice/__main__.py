import os
import sys

if not __package__:
    # Started as "python3 tools/devservice": make the package importable.
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    from tools.devservice.main import main
else:
    from .main import main

sys.exit(main())
