"""The Python demo follows the C demo: both plug in the same simulated
camera (the same product string, scene and persona calls)."""
import os
import re

ROOT = os.environ.get("ZELOX_SRC_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")


def camera_setup(path):
    src = open(os.path.join(ROOT, "examples", path)).read()
    product = re.findall(r'zsim_bed_create\(b?"([^"]+)"', src)
    # calls such as zsim_set_ti_scene(bed) or zsim_set_persona(bed, "family=imx ...")
    # (a prototype in the C file reads as a call without a string)
    calls = {}
    for name, arg in re.findall(r'\b(zsim_set_\w+)\(\w*(?:,\s*b?"([^"]*)")?', src):
        calls.setdefault(name, set()).update([arg] if arg else [])
    return product, calls


def test_python_demo_opens_what_the_c_demo_opens():
    c_product, c_calls = camera_setup("zelox_demo.c")
    py_product, py_calls = camera_setup("zelox_demo.py")
    assert c_product and c_product == py_product
    assert c_calls == py_calls
