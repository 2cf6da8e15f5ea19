"""The Python demo follows the C demo: both plug in the same simulated
camera (the same product string, persona words and simulator calls)."""
import os
import re

ROOT = os.environ.get("ZELOX_SRC_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


def camera_setup(path):
    src = open(os.path.join(ROOT, "examples", path)).read()
    joined = re.sub(r'"\s*\n\s*b?"', "", src)          # adjacent string literals are one string
    product = re.findall(r'zsim_bed_create\(b?"([^"]+)"', joined)
    personas = [" ".join(w.split()) for w in re.findall(r'"(family=[^"]*)"', joined)]
    calls = sorted(set(re.findall(r"\b(zsim_(?:set|write)_\w+)\(", src)))
    return product, personas, calls


def test_python_demo_opens_what_the_c_demo_opens():
    c = camera_setup("zelox_demo.c")
    py = camera_setup("zelox_demo.py")
    assert c[0] and c == py
