"""The module against the simulated camera (tests/sim): runs only under
umockdev-wrapper with the simulator's C library (CTest python_sim sets
ZELOX_SIM_LIB and runs pytest through tests/sim/sim_wrap.sh)."""
import ctypes
import os

import pytest

from simcam import Camera, sim_lib

IN_WRAPPER = "umockdev" in os.environ.get("LD_PRELOAD", "") and "ZELOX_SIM_LIB" in os.environ
if not IN_WRAPPER:
    collect_ignore_glob = ["test_*.py"]

@pytest.fixture(scope="session")
def simlib():
    return sim_lib()


@pytest.fixture(scope="session")
def clib():
    """The library this module uses, for calling the C functions directly."""
    return ctypes.CDLL(os.environ["ZELOX_LIB"])


@pytest.fixture(autouse=True)
def _patience(clib):
    """Command and transfer timing for a busy machine, as the C tests of the
    simulated camera have it: a loaded machine may take seconds to schedule
    the camera, and a persona sends nothing while it makes the frame for new
    settings (the library stops a capture whose transfers time out too
    often). A test hook of the library, exported for ctypes only."""
    clib.zq_priv_usb_patience_set.argtypes = [ctypes.c_uint32]
    clib.zq_priv_usb_patience_set.restype = None
    clib.zq_priv_usb_patience_set(30000)
    yield
    clib.zq_priv_usb_patience_set(0)


@pytest.fixture
def camera(simlib, z):
    """A simulated camera at 200 frames per second and the library started."""
    z.init(b"")
    z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
    cam = Camera(simlib, 200)
    yield cam
    cam.close()
    z.uninit()


@pytest.fixture
def dev(camera, z):
    """The simulated camera, open."""
    lst = z.dev_list()
    assert lst is not None and len(lst) == 1
    uri = z.dev_get_uri(lst[0], 64)[0]
    d = z.dev_open_by_uri(uri)
    assert d is not None
    yield d
    try:
        z.cap_stop(d)
        z.dev_close(d)
    except TypeError:
        pass                       # the test closed it: the library freed the handle


@pytest.fixture(autouse=True)
def _classes(proxy):
    """Every sim test works through the proxy classes, as an application does."""
    return proxy
