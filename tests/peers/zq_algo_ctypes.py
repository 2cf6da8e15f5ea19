"""ctypes view of the parts of libzelox the peer checks use."""
import ctypes as C
import os

import numpy as np


def load():
    lib = C.CDLL(os.environ["ZELOX_LIB"])
    f32p = np.ctypeslib.ndpointer(np.float32, flags="C_CONTIGUOUS")
    u16p = np.ctypeslib.ndpointer(np.uint16, flags="C_CONTIGUOUS")
    u8p = C.POINTER(C.c_uint8)

    lib.zq_cmap_init.argtypes = [C.POINTER(CmapT), C.c_int]
    lib.zq_cmap_uninit.argtypes = [C.POINTER(CmapT)]
    lib.zq_cmap_set_palette.argtypes = [C.POINTER(CmapT), C.c_uint32]
    lib.zq_cmap_set_range.argtypes = [C.POINTER(CmapT), C.c_float, C.c_float]
    lib.zq_cmap_set_range.restype = C.c_float
    lib.zq_cmap_get_color.argtypes = [C.POINTER(CmapT), C.c_int]
    lib.zq_cmap_get_color.restype = C.c_uint32
    lib.zq_cmap_f32_to_rgb.argtypes = [C.POINTER(CmapT), f32p, C.c_int, u8p, u8p, u8p, C.c_int,
                                       C.c_float, C.c_float, C.c_uint8]
    lib.zq_cmap_u16_to_rgb.argtypes = [C.POINTER(CmapT), u16p, C.c_int, u8p, u8p, u8p, C.c_int,
                                       C.c_uint16, C.c_uint16, C.c_uint8]
    lib.zq_cmap_histeq_u16.argtypes = [u16p, u16p, C.c_int, C.c_uint16, C.c_uint16, C.c_int, C.c_uint8]
    lib.zq_cmap_histeq_f32.argtypes = [f32p, f32p, C.c_int, C.c_float, C.c_float, C.c_int, C.c_uint8]
    lib.zelox_cmap_dist_u16_to_RGB.argtypes = [u8p, C.c_int, u16p, C.c_int, C.c_int, C.c_uint16, C.c_uint16,
                                               C.POINTER(CmapCfgT)]
    lib.zelox_cmap_dist_f32_to_RGB.argtypes = [u8p, C.c_int, f32p, C.c_int, C.c_int, C.c_float, C.c_float,
                                               C.POINTER(CmapCfgT)]

    lib.zq_calib_len_init_map.argtypes = [C.POINTER(LenMapT), C.POINTER(LenParamT)]
    lib.zq_calib_len_uninit_map.argtypes = [C.POINTER(LenMapT)]
    lib.zq_calib_len_undistort_u16.argtypes = [C.POINTER(LenMapT), u16p, C.c_int, u16p, C.c_int, C.c_int,
                                               C.c_uint16]

    opt_f32 = C.c_void_p
    lib.zq_pcl_get_xyzd_f32.argtypes = [f32p, f32p, opt_f32, C.c_int, C.c_int, f32p, opt_f32, C.c_uint8,
                                        C.c_uint8]
    lib.zq_pcl_get_xyzd_u16.argtypes = [f32p, u16p, opt_f32, C.c_int, C.c_int, f32p, opt_f32, C.c_uint8,
                                        C.c_uint8]
    return lib


class CmapT(C.Structure):
    _fields_ = [("count", C.c_uint32), ("range_min", C.c_float), ("range_max", C.c_float),
                ("step", C.c_float), ("scale", C.c_float), ("lut", C.POINTER(C.c_uint32)),
                ("palette", C.c_int32), ("lock", C.c_void_p)]


class CmapCfgT(C.Structure):
    _fields_ = [("color_palette", C.c_int), ("histeq_en", C.c_uint8)]


class LenParamT(C.Structure):
    _fields_ = [("cx", C.c_double), ("cy", C.c_double), ("fx", C.c_double), ("fy", C.c_double),
                ("dcoef", C.c_double * 16), ("n_dcoef", C.c_int32), ("width", C.c_uint32),
                ("height", C.c_uint32)]


class LenMapT(C.Structure):
    _fields_ = [("map", C.POINTER(C.c_uint32)), ("count", C.c_uint32), ("width", C.c_uint32),
                ("height", C.c_uint32), ("valid", C.c_uint8)]


def byte_ptr(arr, offset=0):
    return C.cast(arr.ctypes.data + offset, C.POINTER(C.c_uint8))
