#!/usr/bin/env python3
"""Checks the reference documentation of include/zelox.h: every exported
function has its own Doxygen block (/** ... */) right above its declaration,
and Debian's doxygen builds the reference from the header without a single
warning (docs/Doxyfile: undocumented parameters are warnings, and warnings
are errors). Usage: scripts/check_header_docs.py [output directory]"""
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def undocumented(text):
    """Names of exported functions without a /** block directly above."""
    missing = []
    for m in re.finditer(r"^ZELOX_API\b[^;(]*?\b(\w+)\s*\(", text, re.M):
        before = text[:m.start()].rstrip()
        start = before.rfind("/*")
        if not before.endswith("*/") or before[start:start + 3] != "/**":
            missing.append(m.group(1))
    return missing


def main():
    with open(os.path.join(ROOT, "include", "zelox.h"), encoding="utf-8") as f:
        text = f.read()
    missing = undocumented(text)
    if missing:
        print("exported functions without a Doxygen block: " + ", ".join(missing))
        return 1
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "doxygen"))
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, ZELOX_DOXYGEN_OUT=out)
    r = subprocess.run(["doxygen", "docs/Doxyfile"], cwd=ROOT, env=env)
    if r.returncode != 0:
        print("doxygen reported warnings (errors) on include/zelox.h")
        return 1
    n = len(re.findall(r"^ZELOX_API\b", text, re.M))
    print(f"header reference: {n} exported functions documented, doxygen clean ({out}/html)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
