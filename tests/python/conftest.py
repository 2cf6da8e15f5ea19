import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def run_python(code, env_extra=None, path_first=None):
    """Runs code in a fresh interpreter (registration of classes and the
    NumPy binding are process-wide). Returns the CompletedProcess."""
    env = dict(os.environ)
    pp = [p for p in [path_first, env.get("PYTHONPATH"), HERE] if p]
    env["PYTHONPATH"] = os.pathsep.join(pp)
    if env_extra:
        env.update(env_extra)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def subpy():
    return run_python


@pytest.fixture(scope="session")
def z():
    import _zelox
    return _zelox


@pytest.fixture(scope="session")
def proxy(z):
    import zxproxy
    return zxproxy.register_all()
