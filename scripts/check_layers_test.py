#!/usr/bin/env python3
"""The include check refuses an upward include and accepts the allowed ones, on a small tree."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = """# folder: folders it may use
server/src/qar_common/core: server/src/qar_common/core
server/src/qar_common: server/src/qar_common server/src/qar_common/core
client/src/transport: client/src/transport server/src/qar_common server/src/qar_common/core
client/src/master: client/src/master client/src/transport server/src/qar_common server/src/qar_common/core
client/src/metadata: client/src/metadata client/src/master client/src/transport server/src/qar_common server/src/qar_common/core
client/src/read: client/src/read client/src/master client/src/transport server/src/qar_common server/src/qar_common/core
"""


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def run_check(root):
    return subprocess.run([sys.executable, os.path.join(HERE, "check_layers.py"),
                           "--table", os.path.join(root, "layers.txt"), "--source", root],
                          capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        write(root, "layers.txt", TABLE)
        write(root, "server/src/qar_common/core/status.h", "#pragma once\n")
        write(root, "server/src/qar_common/pool.h", '#include "qar_common/core/status.h"\n')
        write(root, "client/src/transport/socket.h", '#include "qar_common/pool.h"\n#include <vector>\n')
        write(root, "client/src/master/session.cc",
              '#include "master/session.h"\n#include "transport/socket.h"\n#include "generated.h"\n')
        write(root, "client/src/master/session.h", '#include "session_detail.h"\n')
        write(root, "client/src/master/session_detail.h", "#pragma once\n")
        # Siblings: both stand on the master layer, neither on the other.
        write(root, "client/src/metadata/cache.h", '#include "master/session.h"\n')
        write(root, "client/src/read/reader.h", '#include "master/session.h"\n#include "qar_common/pool.h"\n')

        result = run_check(root)
        if result.returncode != 0:
            failures.append("allowed includes were refused:\n" + result.stderr)

        # Upward: transport names a master header; core names a file of the layer above it.
        write(root, "client/src/transport/socket.cc", '#include "master/session.h"\n')
        write(root, "server/src/qar_common/core/status.cc", '  #  include "qar_common/pool.h"\n')
        # Sideways: a sibling layer is not below the other one.
        write(root, "client/src/read/reader.cc", '#include "read/reader.h"\n#include "metadata/cache.h"\n')
        result = run_check(root)
        if result.returncode != 1:
            failures.append(f"upward includes passed (exit {result.returncode})")
        for expected in ("client/src/transport/socket.cc:1: includes master/session.h of client/src/master",
                         "server/src/qar_common/core/status.cc:1: includes qar_common/pool.h of "
                         "server/src/qar_common,",
                         "client/src/read/reader.cc:2: includes metadata/cache.h of client/src/metadata,"):
            if expected not in result.stderr:
                failures.append(f"missing fault line {expected!r} in:\n{result.stderr}")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
