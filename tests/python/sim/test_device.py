"""Device functions against the simulated camera, checked on the camera's
side: register and parameter batches arrive as the camera's registers and
parameter bytes (read back through the simulator, not the library), data
images go down and come up byte for byte, and the lens, filter and use-case
functions answer for an open device."""
import ctypes
import os

import numpy as np
import pytest

BANK = 1            # DEV_REG_CAM0


def raw_bytes(rec, n=18):
    return ctypes.string_at(int(rec.this), n)


def test_register_batches_reach_the_camera(z, camera, dev):
    vals = np.array([0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678], np.uint32)
    assert z.reg_batch_write(dev, BANK, 0x100, vals) is True
    assert [camera.reg(BANK, 0x100 + i) for i in range(vals.size)] == vals.tolist()
    ok, back = z.reg_batch_read(dev, BANK, 0x100, vals.size)
    assert ok is True and back.dtype == np.uint32 and np.array_equal(back, vals)
    # a list is converted; the first register -1 is 0xFFFFFFFF (the narrow rule)
    assert z.reg_batch_write(dev, BANK, -1, [77]) is True
    assert camera.reg(BANK, 0xFFFFFFFF) == 77
    # counts are 16 bits on the wire: 65537 values write one register, a count of 65537 reads one
    big = np.full(65537, 5, np.uint32)
    big[0] = 9
    assert z.reg_batch_write(dev, BANK, 0x200, big) is True
    assert (camera.reg(BANK, 0x200), camera.reg(BANK, 0x201)) == (9, 0)
    ok, one = z.reg_batch_read(dev, BANK, 0x200, 65537)
    assert ok is True and one.tolist() == [9]


def test_parameter_batches_round_trip(z, proxy, camera, dev):
    # the camera's own identity bytes, as the camera holds them
    serial, rate = z.param_batch_get(dev, (z.PARAM_INFO_SERIAL, z.PARAM_FRAME_RATE))
    assert serial.this.own() and rate.this.own()
    assert raw_bytes(serial)[:12] == camera.param(z.PARAM_INFO_SERIAL)[:12]

    fps = proxy["param_val_u"]()
    fps.frame_rate.fps = 25
    marker = proxy["param_val_u"]()
    marker.calib_data_type = -1               # u32 -1: 0xFFFFFFFF in the value bytes
    assert z.param_batch_set(dev, {z.PARAM_FRAME_RATE: fps, z.PARAM_ILLUM_POWER: marker}) is True
    assert camera.param(z.PARAM_FRAME_RATE)[:4] == (25).to_bytes(4, "little")
    assert camera.param(z.PARAM_ILLUM_POWER)[:4] == b"\xff\xff\xff\xff"
    rate, power = z.param_batch_get(dev, [z.PARAM_FRAME_RATE, z.PARAM_ILLUM_POWER])
    assert rate.frame_rate.fps == 25 and raw_bytes(power)[:4] == b"\xff\xff\xff\xff"
    assert power.calib_data_type == -1        # the signed view of 0xFFFFFFFF
    z.delete_param_val_u(rate)                # each copy is freed on its own
    assert power.calib_data_type == -1


def test_data_images_down_and_up(z, camera, dev, tmp_path, monkeypatch):
    data = np.random.default_rng(7).integers(0, 256, 5000, dtype=np.uint8).tobytes()
    src = tmp_path / "image.bin"
    src.write_bytes(data)
    assert z.data_download(dev, os.fsencode(src), 1, 2, 0) >= 0
    assert camera.image(1) == (2, data)
    assert z.firmware_upgrade(dev, 1, 3, os.fsencode(src)) >= 0
    assert camera.image(1)[0] == 3

    up = bytes(reversed(data))
    camera.set_image(2, 9, up)
    out = tmp_path / "up.bin"
    assert z.data_upload(dev, 2, os.fsencode(out)) == 1
    assert out.read_bytes() == up
    assert z.data_upload(dev, 0, os.fsencode(tmp_path / "none.bin")) == -1     # no valid image of type 0
    assert z.data_download(None, os.fsencode(src), 1, 4, 0) == -1


def test_lens_filter_and_use_case_functions_on_an_open_device(z, proxy, camera, dev):
    buf = bytearray(64)
    name = z.lens_param_filename(dev, buf, 64, True, False)
    assert name == bytes(buf).split(b"\0")[0] and name.endswith(b"lens_param.bin")
    assert z.lens_param_filename(dev, buf, 8, False, False) == bytes(buf[:7])   # cut to length - 1
    for length in (0, 65):
        with pytest.raises(ValueError, match="not between 1 and the name buffer's size"):
            z.lens_param_filename(dev, buf, length, True, True)
    with pytest.raises(TypeError, match=r"argument 2 of type '\(char \*name_buf\)'"):
        z.lens_param_filename(dev, b"x" * 64, 64, True, True)

    lens = proxy["len_param_t"]()
    assert z.lens_param_get(dev, lens, 0) in (True, False)
    sw = z.lens_calib_config_get(dev)
    mine = proxy["lens_calib_cfg"]()
    mine.en_2d_calib, mine.en_3d_calib, mine.en_dist_direct_z = 0, 1, 1
    z.lens_calib_config_set(dev, mine)
    assert (sw.en_2d_calib, sw.en_3d_calib, sw.en_dist_direct_z) == (0, 1, 1)

    assert z.use_case_list(dev) is None                  # this driver lists none
    assert z.use_case_set_uid(dev, 5) == -1
    args = proxy["filter_args_u"]()
    assert z.filter_enable(dev, z.ZELOX_FILTER_ID_AMP, args, 0) in (0, -1)
    assert z.filter_disable(dev, z.ZELOX_FILTER_ID_AMP) in (0, -1)
    assert z.cap_seek_frame(dev, 0, z.ZQ_SEEK_SET) == -1  # not a recording
    assert z.dev_reset(dev, 9) is False                   # a target above 8

    info = proxy["dev_info_t"]()
    got = z.dev_get_info(dev, info)
    assert int(got.this) == int(info.this) and not got.this.own()
    assert info.desc.product == b"ZELOX-ZQT41-SIM"

    # the switch record lives in the device: refused once the device closes
    z.dev_close(dev)
    with pytest.raises(TypeError):
        sw.en_2d_calib
    with pytest.raises(TypeError):
        z.cap_start(dev)                                  # the library freed the handle


def test_listed_copy_opened_and_closed(z, proxy, camera):
    lst = z.dev_list()
    copy = lst[0]
    assert copy.this.own() and copy.handler is None
    assert z.dev_open(copy) is not None and int(z.dev_open(copy).this) == int(copy.this)   # reopened
    assert copy.handler is not None and z.cap_is_ongoing(copy) is False
    with pytest.raises(ValueError, match="the device is open"):
        copy.handler = None
    copy.alloc_flag = 1                     # set behind the library's back while open:
    z.dev_close(copy)                       # the module frees its own record, not the library
    assert copy.handler is None and copy.alloc_flag == 0 and copy.this.own()
    copy.alloc_flag = 1                     # only the library's own handles carry it
    with pytest.raises(TypeError, match="alloc_flag is set"):
        z.dev_open(copy)
    copy.alloc_flag = 0


def test_library_addresses_in_caller_records_are_cleared_when_freed(z, proxy, camera, tmp_path):
    """The information and configuration records hold addresses of the
    library's memory (the URI, the frequency list, the handle's texts, the
    library's copy of the recording name); once the library frees that
    memory the fields read None instead of freed memory."""
    dev = z.dev_open_by_uri(b"usb://1:3")
    info = proxy["dev_info_t"]()
    z.dev_get_info(dev, info)
    assert info.id.uri.startswith(b"usb://001:003:") and info.desc.product == b"ZELOX-ZQT41-SIM"
    cfg, got = proxy["cap_cfg_t"](), proxy["cap_cfg_t"]()
    cfg.fname_replay = os.fsencode(tmp_path / "a.oni")
    assert z.cap_config_set(dev, cfg)
    z.cap_config_get(dev, got)
    assert got.fname_replay == os.fsencode(tmp_path / "a.oni")
    cfg.fname_replay = os.fsencode(tmp_path / "b.oni")
    assert z.cap_config_set(dev, cfg)         # the library frees its copy of "a.oni"
    assert got.fname_replay is None
    z.cap_config_get(dev, got)
    assert got.fname_replay == os.fsencode(tmp_path / "b.oni")
    assert cfg.fname_replay == os.fsencode(tmp_path / "b.oni")    # the caller's own string is kept
    z.dev_close(dev)                           # frees the URI, the list, the handle and the name
    assert (info.id.uri, info.calib.freq_list, info.desc.product, got.fname_replay) == (None,) * 4
    assert info.chip.name.startswith(b"TI")    # what was copied by value stays


@pytest.mark.parametrize("make", ["listed", "new_dev_t"])
def test_handle_texts_in_information_records_live_as_long_as_the_handle(z, proxy, camera, make):
    """The URI and frequency list of an information record are the open
    device's and read None once it closes; vendor, product and serial point
    into the handle and keep their values until the handle is freed, also
    when that comes after the close (delete_dev_t of a listed copy or of a
    new_dev_t record)."""
    listed = z.dev_list()[0]
    if make == "listed":
        dev = listed
    else:
        dev = proxy["dev_t"]()
        dev.if_info = listed.if_info
        dev.init_flag = 1
    assert z.dev_open(dev) is not None
    info, dropped = proxy["dev_info_t"](), proxy["dev_info_t"]()
    z.dev_get_info(dev, info)
    z.dev_get_info(dev, dropped)
    del dropped                                 # one nobody holds is let go at the close
    z.dev_close(dev)
    assert (info.id.uri, info.calib.freq_list) == (None, None)
    assert (info.desc.vendor, info.desc.product) == (dev.vendor, b"ZELOX-ZQT41-SIM") and info.desc.serial
    z.delete_dev_t(dev)
    assert (info.desc.vendor, info.desc.product, info.desc.serial) == (None, None, None)
    assert info.chip.name.startswith(b"TI")


@pytest.fixture
def imx_dev(simlib, z):
    from simcam import Camera
    z.init(b"")
    z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
    cam = Camera(simlib, 100, persona=b"family=imx model=ZQS30", product=b"ZELOX-ZQS30-A")
    d = z.dev_open_by_uri(b"usb://1:3")
    assert d is not None
    yield d
    z.dev_close(d)
    cam.close()
    z.uninit()


def test_use_cases_and_filters_of_a_driver_that_has_them(z, proxy, imx_dev):
    cases = z.use_case_list(imx_dev)
    assert len(cases) == 3 and all(c.this.own() for c in cases)
    assert [c.uid for c in cases] == [0, 1, 2]
    assert [c.freq_cnt for c in cases] == [len([f for f in c.mod_freqs if f]) for c in cases]
    names = [c.name for c in cases]
    z.delete_use_case_info_t(cases[0])          # each copy is freed on its own
    assert [c.name for c in cases[1:]] == names[1:]
    cur = proxy["use_case_info_t"]()
    assert z.use_case_set_uid(imx_dev, 1) == 0
    assert z.get_cur_use_case(imx_dev, cur) == 0 and cur.uid == 1 and cur.name == names[1]
    assert z.use_case_set_uid(imx_dev, 3) == -1   # beyond the listed cases
    args = proxy["filter_args_u"]()
    args.fly_noise_threshold = 10
    assert z.filter_enable(imx_dev, z.ZELOX_FILTER_ID_FLYNOISE, args, 0) == 0
    assert z.filter_disable(imx_dev, z.ZELOX_FILTER_ID_FLYNOISE) == 0
    assert z.filter_enable(imx_dev, z.ZELOX_FILTER_ID_RESERVED, None, 0) == -1
    lens = proxy["len_param_t"]()
    assert z.lens_param_get(imx_dev, lens, 0) is True and lens.fx > 0 and lens.cx > 0


def test_tracked_record_whose_destructor_fills_more_records(subpy):
    """The module tracks the information records it filled and lets go of
    those nobody holds any more; a class destructor that runs then and
    fills further records is not running under that bookkeeping."""
    r = subpy("""
        import _zelox as z
        from simcam import Camera, sim_lib
        z.init(b"")
        z.log_cfg(z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE, z.LOG_LEVEL_NONE)
        cam = Camera(sim_lib(), 200)
        dev = z.dev_open_by_uri(b"usb://1:3")
        filled = []

        def destroy(rec):
            if len(filled) < 100:
                for _ in range(20):
                    filled.append(z.new_dev_info_t())
                    z.dev_get_info(dev, filled[-1])
            z.delete_dev_info_t(rec)

        class DevInfo:
            __swig_destroy__ = destroy

        z.dev_info_t_swigregister(DevInfo)
        for _ in range(6):
            z.dev_get_info(dev, z.new_dev_info_t())
        ok = all(z.dev_info_t_id_get(r) is not None for r in filled)
        z.dev_close(dev)
        cam.close()
        print(len(filled), ok)
        """, path_first=os.path.dirname(os.path.abspath(__file__)))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[:2] == ["100", "True"]
