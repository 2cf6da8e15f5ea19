"""The README's two "use it" programs, taken from the README itself and run
as a user would, against the simulated IMX camera of the demo: the C one
compiled against the public header, the Python one with the module. Each
must find the camera, fetch a frame and print the distance at the centre of
the simulated wall (0.5 m to 3.4 m)."""
import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
PERSONA = ("family=imx model=ZQS30 f0=120000000 f1=40000000 format=17 intg=600 "
           "tcb=400 tib=350 scene=ramp near=500 far=3400 pattern=1")


def readme_block(heading):
    """The first indented block after a README heading."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    section = text[text.index(heading):]
    m = re.search(r"\n\n((?:    .*\n|\n)+)", section)
    return "\n".join(line[4:] for line in m.group(1).rstrip("\n").split("\n")) + "\n"


def centre_metres(out):
    m = re.search(r"centre:? ([0-9.]+) m", out)
    assert m, out
    return float(m.group(1))


def sanitized(lib):
    """True for a library built with a sanitizer (its runtime is a dependency)."""
    dyn = subprocess.run(["readelf", "-d", lib], capture_output=True, text=True).stdout
    return "libasan" in dyn or "libtsan" in dyn


def test_c_program_of_the_readme(tmp_path):
    if sanitized(os.environ["ZELOX_LIB"]):
        pytest.skip("a plain C program is not linked against the sanitizer build")
    (tmp_path / "use.c").write_text(readme_block("## Use it from C"))
    # The simulated camera is plugged in before main() runs, as the demo does.
    (tmp_path / "plug.c").write_text(f"""
typedef struct zsim_bed zsim_bed_t;
zsim_bed_t *zsim_bed_create(const char *product, int bus, int port, int address, int speed);
long zsim_set_persona(zsim_bed_t *bed, const char *words);
int zsim_write_imx_calib(zsim_bed_t *bed, const char *prefix);
__attribute__((constructor)) static void plug(void) {{
    zsim_bed_t *bed = zsim_bed_create("ZELOX-ZQS30-A", 1, 3, 5, 4);
    if (!bed || zsim_set_persona(bed, "{PERSONA}") < 0 || zsim_write_imx_calib(bed, "") != 0)
        __builtin_trap();
}}
""")
    lib, sim = os.environ["ZELOX_LIB"], os.environ["ZELOX_SIM_LIB"]
    cc = subprocess.run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(ROOT, "include"),
                         "use.c", "plug.c", lib, sim,
                         "-Wl,-rpath," + os.path.dirname(lib) + ":" + os.path.dirname(sim), "-o", "use"],
                        cwd=tmp_path, capture_output=True, text=True)
    assert cc.returncode == 0, cc.stderr
    run = subprocess.run([str(tmp_path / "use")], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert 0.5 <= centre_metres(run.stdout) <= 3.4


def test_python_program_of_the_readme(tmp_path):
    code = readme_block("## Use it from Python")
    harness = f"""
import ctypes, os
sim = ctypes.CDLL(os.environ["ZELOX_SIM_LIB"])
sim.zsim_bed_create.restype = ctypes.c_void_p
sim.zsim_bed_create.argtypes = [ctypes.c_char_p] + [ctypes.c_int] * 4
sim.zsim_set_persona.restype = ctypes.c_long
sim.zsim_set_persona.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
sim.zsim_write_imx_calib.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
bed = sim.zsim_bed_create(b"ZELOX-ZQS30-A", 1, 3, 5, 4)
assert bed and sim.zsim_set_persona(bed, b"{PERSONA}") >= 0 and sim.zsim_write_imx_calib(bed, b"") == 0
exec(compile(open("use.py").read(), "use.py", "exec"), {{"__name__": "__main__"}})
"""
    (tmp_path / "use.py").write_text(code)
    (tmp_path / "harness.py").write_text(harness)
    run = subprocess.run([sys.executable, "harness.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert 0.5 <= centre_metres(run.stdout) <= 3.4
    # The module warns of a dropped owning record on standard output.
    assert "memory leak" not in run.stdout + run.stderr, run.stdout + run.stderr


@pytest.fixture(autouse=True)
def _classes():
    """These programs run in processes of their own, without proxy classes."""
    return None
