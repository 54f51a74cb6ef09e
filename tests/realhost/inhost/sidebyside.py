"""quorvel.load() with the files of two profiles beside a copy of the
package (a folder per profile): it takes the one whose layout is the host's.

  sidebyside.py -- OUT PACKAGE_PARENT
"""

import json
import sys

args = sys.argv[sys.argv.index("--") + 1:]
sys.path.insert(0, args[1])
import quorvel  # noqa: E402

lib = quorvel.load()
with open(args[0], "w") as f:
    json.dump({"package": quorvel.__file__, "path": lib.path, "profile": lib.profile.name,
               "count": lib.vertex_count(None)}, f)
