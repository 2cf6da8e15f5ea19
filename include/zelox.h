/**
 * @file zelox.h
 * libzelox public interface.
 *
 * Plain C records, enumerations, constants, callback types and the exported
 * functions of every family (zelox_*, zelox_ll_*, zq_*, zqalgo_*).
 * Records use natural alignment unless marked packed; enumerations are
 * 4-byte integers; multi-byte values that travel to the camera or into a
 * file are little-endian.
 *
 * Files named by the caller (frame and PLY files of zelox_file_open(), calibration and lens files, recordings
 * to replay or to write, data and firmware images, a calibration package's source, log files) are opened
 * under one rule: the open never waits (a FIFO without a writer or reader does not hold it), and what it
 * opens must be a regular file; a file only written (a log, a recording, zelox_file_open() with "w" or "a"
 * without "+") may also be a character device such as a terminal or /dev/null. A FIFO, socket, directory or
 * block device is refused with the log line "[<function>]<path> is not a regular file" (on stderr for a
 * log file) and the call fails as for a file that does not open. Paths have no limit of the library's own
 * beyond those stated; the system's PATH_MAX (4096 bytes with the terminator) holds for all.
 */
#ifndef ZELOX_H
#define ZELOX_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#  if defined(ZELOX_BUILD)
#    define ZELOX_API __declspec(dllexport)
#  else
#    define ZELOX_API __declspec(dllimport)
#  endif
#elif defined(__GNUC__)
#  define ZELOX_API __attribute__((visibility("default")))
#else
#  define ZELOX_API
#endif

#if defined(__GNUC__)
#  define ZELOX_PACKED __attribute__((packed))
#else
#  define ZELOX_PACKED
#endif

#if defined(__cplusplus)
#  define ZELOX_RESTRICT __restrict__
#else
#  define ZELOX_RESTRICT restrict
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Plain constants                                                          */
/* ------------------------------------------------------------------------ */

#define ZQ_NAME "ZELOX"
#define ZQ_VERSION_MAJOR 1
#define ZQ_VERSION_MINOR 82
#define ZQ_VERSION_REV 7
#define ZQ_VERSION_STR "v1.82.7--"

#define ZELOX_ERR_CAP_FRAME_DISCARD 3
#define ZELOX_ERR_CAP_WRONG_STATE (-2)
#define ZELOX_ERR_CAP_CANCEL (-3)
#define ZELOX_ERR_CAP_TIMEOUT (-5)
#define ZELOX_ERR_CAP_STALL (-7)
#define ZELOX_ERR_CAP_ERROR (-8)
#define ZELOX_ERR_CAP_EOF (-9)
#define ZELOX_ERR_CAP_UNKNOWN (-10)

#define ZQ_SEEK_SET 0
#define ZQ_SEEK_CUR 1
#define ZQ_SEEK_END 2

/* ------------------------------------------------------------------------ */
/* Enumerations                                                             */
/* ------------------------------------------------------------------------ */

typedef enum zelox_dev_if_e {
    DEV_IF_USB = 0,
    DEV_IF_ETH = 1,
    DEV_IF_FILE = 2,
    DEV_IF_NONE = 99
} zelox_dev_if_e;

typedef enum zelox_log_level_e {
    LOG_LEVEL_TRACE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_NOTICE1 = 2,
    LOG_LEVEL_NOTICE2 = 3,
    LOG_LEVEL_INFO = 4,
    LOG_LEVEL_WARN = 5,
    LOG_LEVEL_ERROR = 6,
    LOG_LEVEL_NONE = 7
} zelox_log_level_e;

typedef enum zelox_dev_rst_e {
    DEV_RST_DEV = 0,
    DEV_RST_CAM0 = 1,
    DEV_RST_CAM1 = 2,
    DEV_RST_USB = 3,
    DEV_RST_IR1 = 4,
    DEV_RST_IR2 = 5,
    DEV_RST_MCU = 8,
    DEV_RST_CNT = 9
} zelox_dev_rst_e;

typedef enum zelox_dev_mode_e {
    DEV_MODE_NORMAL = 0,
    DEV_MODE_DFU = 1,
    DEV_MODE_TEST = 8,
    DEV_MODE_DATA_UP = 9
} zelox_dev_mode_e;

typedef enum zelox_dev_reg_e {
    DEV_REG_RESERVED = 0,
    DEV_REG_CAM0 = 1,
    DEV_REG_CAM1 = 2,
    DEV_REG_IR_0 = 4,
    DEV_REG_IR_1 = 5,
    DEV_REG_IR_2 = 6,
    DEV_REG_IR_3 = 7
} zelox_dev_reg_e;

typedef enum zelox_frame_fmt_e {
    FRAME_FMT_DCSx1 = 0,
    FRAME_FMT_DUAL_MGX_SINE_PIDELAY_DCSx2 = 1,
    FRAME_FMT_SINGLE_MGX_SINE_PIDELAY_DCSx4 = 2,
    FRAME_FMT_DUAL_MGX_PN_NOPIDELAY_DCSx1 = 3,
    FRAME_FMT_DUAL_MGX_SINE_NOPIDELAY_DCSx1 = 4,
    FRAME_FMT_SINGLE_MGX_PN_PIDELAY_DCSx4 = 5,
    FRAME_FMT_DUAL_MGX_PN_PIDELAY_DCSx2 = 6,
    FRAME_FMT_SINGLE_MGX_PN_NOPIDELAY_DCSx2 = 7,
    FRAME_FMT_SINGLE_MGX_SINE_NOPIDELAY_DCSx2 = 8,
    FRAME_FMT_PHASE = 10,
    FRAME_FMT_GRAY = 11,
    FRAME_FMT_LOSSY = 12,
    FRAME_FMT_QI = 13,
    FRAME_FMT_QI_DUAL_FREQ = 14,
    FRAME_FMT_HDR_8DCS = 15,
    FRAME_FMT_QI_SHIFT_LOSSLESS = 16,
    FRAME_FMT_QI_SHIFT_LOSSLESS_DUAL_FREQ = 17,
    FRAME_FMT_AB_DCSx4_RAW = 37,
    FRAME_FMT_CNT = 38
} zelox_frame_fmt_e;

typedef enum zelox_dev_param_e {
    PARAM_DEV_MODE = 0,
    PARAM_MOD_FREQ = 1,
    PARAM_INFO_VENDOR = 2,
    PARAM_INFO_PRODUCT = 3,
    PARAM_INFO_CAPABILITY = 4,
    PARAM_INFO_SERIAL = 5,
    PARAM_INFO_VERSION = 6,
    PARAM_INFO_SENSOR = 7,
    PARAM_INFO_CALIB = 8,
    PARAM_ROI = 9,
    PARAM_FRAME_FORMAT = 10,
    PARAM_ILLUM_POWER = 11,
    PARAM_FRAME_RATE = 12,
    PARAM_INTG_TIME = 13,
    PARAM_PHASE_CORR = 14,
    PARAM_TEMP = 15,
    PARAM_HDR_INTG_TIME = 16,
    PARAM_SYNC_DELAY = 17,
    PARAM_SYS_CALIB_COEFF = 18,
    PARAM_SYNC_SYS_TIME = 19,
    PARAM_AMBIENT_LIGHT_COEFF = 20,
    PARAM_DUAL_MOD_FREQ = 21,
    PARAM_INFO_LENS = 22,
    PARAM_FLIP = 23,
    PARAM_RESERVED = 24,
    PARAM_INFO_CALIB_FREQ = 25,
    PARAM_DEL_CALIB_DATA = 26,
    PARAM_DEV_CAPTURE_CFG = 27,
    PARAM_ILLUM1_POWER = 28,
    PARAM_ILLUM2_POWER = 29,
    PARAM_ILLUM3_POWER = 30,
    PARAM_ENUM_COUNT = 31
} zelox_dev_param_e;

typedef enum zelox_bin_data_type_e {
    BIN_DATA_TYPE_MCU = 0,
    BIN_DATA_TYPE_TFC = 1,
    BIN_DATA_TYPE_CALIB = 2
} zelox_bin_data_type_e;

typedef enum zelox_binning_mode_e {
    ZQ_BINNING_1X1 = 0,
    ZQ_BINNING_2X2 = 1,
    ZQ_BINNING_4X4 = 2,
    ZQ_BINNING_8X8 = 3,
    ZQ_BINNING_2X4 = 4,
    ZQ_BINNING_CNT = 5
} zelox_binning_mode_e;

typedef enum zelox_frame_mode_e {
    ZQ_FRAME_FMT_RAW_DIST = 0,
    ZQ_FRAME_FMT_DISTANCE = 1,
    ZQ_FRAME_FMT_GRAY = 2,
    ZQ_FRAME_FMT_PCLOUD = 3,
    ZQ_FRAME_FMT_RGB = 4
} zelox_frame_mode_e;

/* Filter ids of zelox_filter_enable() and zelox_filter_disable(); what each does, which member of
 * zelox_filter_args_u it reads and which sensor family refuses it: the filter reference at
 * zelox_filter_enable(). MEDIAN is the same id as DEPTH_FILTER, and ZELOX_FILTER_CNT (3) counts no ids:
 * they run 0 .. 14. */
typedef enum zelox_filter_id_e {
    ZELOX_FILTER_ID_LEN_CALIB = 0,
    ZELOX_FILTER_ID_PIXEL_CALIB = 1,
    ZELOX_FILTER_ID_DEPTH_FILTER = 2,
    ZELOX_FILTER_ID_RESERVED = 3,
    ZELOX_FILTER_ID_AMP = 4,
    ZELOX_FILTER_ID_AUTO_INTG = 5,
    ZELOX_FILTER_ID_SYNC_DELAY = 6,
    ZELOX_FILTER_ID_TEMP_MONITOR = 7,
    ZELOX_FILTER_ID_HDR = 8,
    ZELOX_FILTER_ID_OFFSET = 9,
    ZELOX_FILTER_ID_SPORT_MODE = 10,
    ZELOX_FILTER_ID_SYS_CALIB = 11,
    ZELOX_FILTER_ID_AMBIENT_LIGHT_CALIB = 12,
    ZELOX_FILTER_ID_FLYNOISE = 13,
    ZELOX_FILTER_ID_TEMP_CALIB = 14,
    ZELOX_FILTER_ID_MEDIAN = 2,
    ZELOX_FILTER_CNT /* follows the alias: 3 */
} zelox_filter_id_e;

typedef enum zelox_cmap_palette_e {
    ZELOX_CMAP_EPC = 0,
    ZELOX_CMAP_HSV,
    ZELOX_CMAP_BWR,
    ZELOX_CMAP_JET,
    ZELOX_CMAP_GIST_RAINBOW,
    ZELOX_CMAP_RAINBOW,
    ZELOX_CMAP_SPECTRAL,
    ZELOX_CMAP_VIRIDIS,
    ZELOX_CMAP_INFERNO,
    ZELOX_CMAP_PLASMA,
    ZELOX_CMAP_MAGMA,
    ZELOX_CMAP_BLUES,
    ZELOX_CMAP_BUGN,
    ZELOX_CMAP_BUPU,
    ZELOX_CMAP_GNBU,
    ZELOX_CMAP_GREENS,
    ZELOX_CMAP_GREYS,
    ZELOX_CMAP_ORANGES,
    ZELOX_CMAP_ORRD,
    ZELOX_CMAP_PUBU,
    ZELOX_CMAP_PUBUGN,
    ZELOX_CMAP_PURD,
    ZELOX_CMAP_PURPLES,
    ZELOX_CMAP_RDPU,
    ZELOX_CMAP_REDS,
    ZELOX_CMAP_YLGN,
    ZELOX_CMAP_YLGNBU,
    ZELOX_CMAP_YLORBR,
    ZELOX_CMAP_YLORRD,
    ZELOX_CMAP_AFMHOT,
    ZELOX_CMAP_AUTUMN,
    ZELOX_CMAP_BONE,
    ZELOX_CMAP_COOL,
    ZELOX_CMAP_COPPER,
    ZELOX_CMAP_GIST_HEAT,
    ZELOX_CMAP_GRAY,
    ZELOX_CMAP_HOT,
    ZELOX_CMAP_PINK,
    ZELOX_CMAP_SPRING,
    ZELOX_CMAP_SUMMER,
    ZELOX_CMAP_WINTER,
    ZELOX_CMAP_BRBG,
    ZELOX_CMAP_COOLWARM,
    ZELOX_CMAP_PIYG,
    ZELOX_CMAP_PRGN,
    ZELOX_CMAP_PUOR,
    ZELOX_CMAP_RDBU,
    ZELOX_CMAP_RDGY,
    ZELOX_CMAP_RDYLBU,
    ZELOX_CMAP_RDYLGN,
    ZELOX_CMAP_SEISMIC,
    ZELOX_CMAP_GIST_EARTH,
    ZELOX_CMAP_TERRAIN,
    ZELOX_CMAP_OCEAN,
    ZELOX_CMAP_GIST_STERN,
    ZELOX_CMAP_BRG,
    ZELOX_CMAP_CMRMAP,
    ZELOX_CMAP_CUBEHELIX,
    ZELOX_CMAP_GNUPLOT,
    ZELOX_CMAP_GNUPLOT2,
    ZELOX_CMAP_GIST_NCAR,
    ZELOX_CMAP_NIPY_SPECTRAL,
    ZELOX_CMAP_FLAG,
    ZELOX_CMAP_PRISM,
    ZELOX_CMAP_COUNT
} zelox_cmap_palette_e;

typedef enum zelox_cmap_outfmt_e {
    ZELOX_CMAP_OUTFMT_RGB = 0,
    ZELOX_CMAP_OUTFMT_RGBA = 1,
    ZELOX_CMAP_OUTFMT_BGR = 2,
    ZELOX_CMAP_OUTFMT_BGRA = 3,
    ZELOX_CMAP_OUTFMT_RGB32 = 4,
    ZELOX_CMAP_OUTFMT_BGR32 = 5,
    ZELOX_CMAP_OUTFMT_ARGB = 6,
    ZELOX_CMAP_OUTFMT_ABGR = 7,
    ZELOX_CMAP_OUTFMT_COUNT = 8
} zelox_cmap_outfmt_e;

typedef enum zelox_frame_save_fmt_t {
    ZELOX_FRAME_SAVE_FLOAT32 = 0,
    ZELOX_FRAME_SAVE_UINT32 = 1,
    ZELOX_FRAME_SAVE_UINT16 = 2,
    ZELOX_FRAME_SAVE_UINT8 = 3
} zelox_frame_save_fmt_t;

typedef enum zelox_pcl_format_e {
    ZELOX_PCL_FORMAT_XYZ = 0,
    ZELOX_PCL_FORMAT_XYZD = 1,
    ZELOX_PCL_FORMAT_XYZI = 2,
    ZELOX_PCL_CNT = 3
} zelox_pcl_format_e;

/* ------------------------------------------------------------------------ */
/* Device handle and interface                                              */
/* ------------------------------------------------------------------------ */

struct zelox_dev_if_info_usb {
    uint8_t usb_bus_num;
    uint8_t usb_port_num;
    uint8_t usb_dev_addr; /* 255: any address on that port */
    uint8_t usb_speed;    /* libusb speed code of the link */
    char product[16];
    char vendor[16];
};

struct zelox_dev_if_info_eth {
    uint8_t addr[16];
    uint8_t reserved[16];
    uint32_t token;
    uint32_t cid;
};

struct zelox_dev_if_info_fil {
    void *fd;
    char *fname; /* heap copy owned by the handle */
};

typedef union zelox_dev_if_info_t_info {
    struct zelox_dev_if_info_usb usb;
    struct zelox_dev_if_info_eth eth;
    struct zelox_dev_if_info_fil fil;
} zelox_dev_if_info_t_info;

typedef struct zelox_dev_if_info_t {
    zelox_dev_if_e type;
    zelox_dev_if_info_t_info info;
} zelox_dev_if_info_t;

typedef struct zelox_dev_ver_u_ver {
    uint16_t hw_ver;
    uint16_t sw_ver;
    uint16_t sw2_ver;
    uint16_t hw2_ver;
} zelox_dev_ver_u_ver;

typedef union zelox_dev_ver_u {
    uint16_t version[4];
    zelox_dev_ver_u_ver ver;
} zelox_dev_ver_u;

typedef struct zelox_dev_t {
    void *handler; /* private device record; NULL while not open */
    zelox_dev_if_info_t if_info;
    char product[32];
    char vendor[32];
    char serial[32];
    uint64_t dev_id;
    zelox_dev_ver_u version;
    char *expath;
    void *lock;
    void *user_data0;
    void *user_data1;
    uint8_t init_flag;
    uint8_t alloc_flag;
    uint8_t api_flag;
} zelox_dev_t;

/* ------------------------------------------------------------------------ */
/* Lens parameters and device information                                   */
/* ------------------------------------------------------------------------ */

typedef struct zelox_len_param_t {
    float cx;
    float cy;
    float fx;
    float fy;
    float dcoef[16];
    uint8_t n_dcoef;
} zelox_len_param_t;

typedef struct zelox_dev_info_t_desc {
    char const *vendor;
    char const *product;
    char const *serial;
    uint8_t reserved[128];
} zelox_dev_info_t_desc;

typedef struct zelox_dev_info_t_id {
    uint64_t dev_id;
    char const *uri;
    uint32_t serial[3];
    uint8_t reserved[128];
} zelox_dev_info_t_id;

typedef struct zelox_dev_info_t_ver {
    uint16_t hw_ver;
    uint16_t sw_ver;
    uint16_t sw2_ver;
    uint16_t hw2_ver;
    uint8_t reserved[64];
} zelox_dev_info_t_ver;

typedef struct zelox_dev_info_t_cap {
    uint16_t max_frame_width;
    uint16_t max_frame_height;
    uint16_t max_frame_depth;
    uint16_t max_fps;
    uint16_t max_intg_us;
    uint8_t reserved[128];
} zelox_dev_info_t_cap;

typedef struct zelox_dev_info_t_chip {
    char name[16];
    uint32_t type_id;
    uint32_t uniq_id;
    uint8_t reserved[64];
} zelox_dev_info_t_chip;

typedef struct zelox_dev_info_t_calib {
    char const *data_fpath;
    uint32_t *freq_list;
    uint32_t n_freq;
    uint8_t flag;
    uint32_t timestamp;
    uint32_t fsize;
    uint32_t datasize;
    uint8_t reserved[256];
} zelox_dev_info_t_calib;

typedef struct zelox_dev_info_t {
    zelox_dev_info_t_desc desc;
    zelox_dev_info_t_id id;
    zelox_dev_info_t_ver ver;
    zelox_dev_info_t_cap cap;
    zelox_dev_info_t_chip chip;
    zelox_dev_info_t_calib calib;
    zelox_len_param_t lens;
} zelox_dev_info_t;

/* ------------------------------------------------------------------------ */
/* Parameter items                                                          */
/* ------------------------------------------------------------------------ */

#pragma pack(push, 1)

typedef struct zelox_cap {
    uint16_t max_frame_width;
    uint16_t max_frame_height;
    uint16_t max_frame_depth;
    uint16_t max_fps;
    uint16_t max_intg_us;
    uint8_t illum_board_type;
    uint8_t sensor_board_type;
} ZELOX_PACKED zelox_param_cap_t;

typedef struct zelox_param_roi_t {
    uint16_t srow;
    uint16_t erow;
    uint16_t scol;
    uint16_t ecol;
    uint8_t binning; /* zelox_binning_mode_e */
    uint32_t max_fsize;
} ZELOX_PACKED zelox_param_roi_t;

typedef struct zelox_param_val_u_dev_mode {
    uint32_t dev_mode; /* zelox_dev_mode_e */
} ZELOX_PACKED zelox_param_val_u_dev_mode;

typedef struct zelox_param_val_u_mod_freq {
    uint32_t mod_freq;
} ZELOX_PACKED zelox_param_val_u_mod_freq;

typedef struct zelox_param_val_u_info_serial {
    uint32_t serial[3];
} ZELOX_PACKED zelox_param_val_u_info_serial;

typedef struct zelox_param_val_u_info_version {
    uint16_t hw_ver;
    uint16_t sw_ver;
    uint16_t sw2_ver;
    uint16_t hw2_ver;
} ZELOX_PACKED zelox_param_val_u_info_version;

typedef struct zelox_param_val_u_chip_info {
    uint16_t part_ver;
    uint16_t chip_id;
    uint16_t wafer_id;
} ZELOX_PACKED zelox_param_val_u_chip_info;

typedef struct zelox_param_val_u_cinfo {
    uint8_t valid;
    uint8_t flag;
    uint32_t ID;
    uint32_t timestamp;
    uint32_t fsize;
    uint32_t datasize;
} ZELOX_PACKED zelox_param_val_u_cinfo;

typedef struct zelox_param_val_u_lens_param {
    float cx;
    float cy;
    float fx;
    float fy;
} ZELOX_PACKED zelox_param_val_u_lens_param;

typedef struct zelox_param_val_u_calib_freq {
    uint8_t total_cnt;
    uint8_t remain_cnt;
    uint8_t freq[4];
} ZELOX_PACKED zelox_param_val_u_calib_freq;

typedef struct zelox_param_val_u_frame_format {
    uint32_t format; /* zelox_frame_fmt_e */
} ZELOX_PACKED zelox_param_val_u_frame_format;

typedef struct zelox_param_val_u_frame_rate {
    uint32_t fps;
} ZELOX_PACKED zelox_param_val_u_frame_rate;

typedef struct zelox_param_val_u_sync_delay {
    uint8_t random_delay_en;
    uint16_t delay;
} ZELOX_PACKED zelox_param_val_u_sync_delay;

typedef struct zelox_param_val_u_illum_power {
    uint8_t percent;
    uint8_t ch;
} ZELOX_PACKED zelox_param_val_u_illum_power;

typedef struct zelox_param_val_u_intg {
    uint16_t intg_us;
    uint16_t intg_us_param;
} ZELOX_PACKED zelox_param_val_u_intg;

typedef struct zelox_param_val_u_intg_hdr {
    uint16_t intg_3dhdr;
} ZELOX_PACKED zelox_param_val_u_intg_hdr;

typedef struct zelox_param_val_u_phase_corr {
    uint16_t corr1;
    uint16_t corr2;
} ZELOX_PACKED zelox_param_val_u_phase_corr;

typedef struct zelox_param_val_u_temp {
    int16_t tl_cal;
    int16_t tr_cal;
    int16_t bl_cal;
    int16_t br_cal;
    int16_t ib_cal;
} ZELOX_PACKED zelox_param_val_u_temp;

typedef struct zelox_param_val_u_sys_calib_coeff {
    uint32_t mod_freq;
    float offset;
    float coeff;
    uint32_t random_freq;
    uint8_t valid;
    uint8_t frm_format;
} ZELOX_PACKED zelox_param_val_u_sys_calib_coeff;

typedef struct zelox_param_val_u_sync_time {
    uint32_t sec;
    uint32_t us;
} ZELOX_PACKED zelox_param_val_u_sync_time;

typedef struct zelox_param_val_u_dual_freq {
    uint32_t mod_freq0;
    uint32_t mod_freq1;
} ZELOX_PACKED zelox_param_val_u_dual_freq;

typedef struct zelox_param_val_u_cap_cfg {
    uint32_t mode;
    uint32_t frames_per_trig;
} ZELOX_PACKED zelox_param_val_u_cap_cfg;

typedef union zelox_param_val_u {
    uint8_t raw[18];
    zelox_param_val_u_dev_mode dev_mode;
    zelox_param_val_u_mod_freq mod_freq;
    char info_vendor[18];
    char info_product[18];
    zelox_param_cap_t info_capability;
    zelox_param_val_u_info_serial info_serial;
    zelox_param_val_u_info_version info_version;
    zelox_param_val_u_chip_info chip_info;
    zelox_param_val_u_cinfo cinfo;
    zelox_param_val_u_lens_param lens_param;
    zelox_param_val_u_calib_freq calib_freq;
    zelox_param_val_u_frame_format frame_format;
    zelox_param_val_u_frame_rate frame_rate;
    zelox_param_val_u_sync_delay sync_delay;
    zelox_param_roi_t roi;
    zelox_param_val_u_illum_power illum_power;
    zelox_param_val_u_intg intg;
    zelox_param_val_u_intg_hdr intg_hdr;
    zelox_param_val_u_phase_corr phase_corr;
    zelox_param_val_u_temp temp;
    zelox_param_val_u_sys_calib_coeff sys_calib_coeff;
    zelox_param_val_u_sync_time sync_time;
    zelox_param_val_u_dual_freq dual_freq;
    zelox_param_val_u_cap_cfg cap_cfg;
    uint32_t calib_data_type;
    uint16_t ambient_light_coeff;
} ZELOX_PACKED zelox_param_val_u;

/* The transport form of a parameter: id, length, 18 value bytes. */
typedef struct zelox_ll_param_item_t {
    uint8_t id;
    uint8_t len;
    uint8_t value[18];
} ZELOX_PACKED zelox_ll_param_item_t;

#pragma pack(pop)

/* Not packed: the value union (byte aligned) follows the length byte. */
typedef struct zelox_param_item_t {
    zelox_dev_param_e param_id;
    uint8_t param_val_len;
    zelox_param_val_u param_val;
} zelox_param_item_t;

/* ------------------------------------------------------------------------ */
/* Frames                                                                   */
/* ------------------------------------------------------------------------ */

typedef struct zelox_frame_info_t {
    uint32_t frame_size;
    uint16_t frame_format;
    uint16_t frame_idx;
    uint32_t width;
    uint32_t height;
    uint8_t depth;
    uint8_t pixel_format;
    uint16_t priv_code;
    int16_t temp0;
    int16_t temp1;
    uint32_t rx_ts;
    uint32_t rx_us;
    uint8_t dist_is_z;
    uint8_t reserved[3];
    uint32_t meta_size;
    uint32_t meta_intg;
    uint32_t reserved2[14];
} zelox_frame_info_t;

typedef struct zelox_frame_t {
    zelox_frame_info_t frame_info;
    void *frame_data;
} zelox_frame_t;

/* ------------------------------------------------------------------------ */
/* Callbacks and capture configuration                                      */
/* ------------------------------------------------------------------------ */

typedef void (*zelox_cap_frdy_f)(zelox_dev_t *dev, zelox_frame_t *frame);
typedef bool (*zelox_cap_err_f)(zelox_dev_t *dev, int error, void *arg);

/* The capture configuration (zelox_cap_config_set()). A recording switched on here logs a write that fails
 * (a full disk, the file size limit) and goes on: the fetches still deliver their frames, and nothing tells
 * the program. A recording whose capture delivered no frame holds no stream: opened as a replay it fails
 * ("No replay stream found"). */
typedef struct zelox_cap_cfg_t {
    uint32_t cache_frames_cnt;
    zelox_cap_frdy_f on_frame_ready;
    zelox_cap_err_f on_error;
    uint8_t en_save_manually;
    uint8_t en_save_replay;
    uint8_t en_save_dist_u16;
    uint8_t en_save_gray_u16;
    char *fname_replay;
    uint8_t en_fdev_rewind;
} zelox_cap_cfg_t;

/* ------------------------------------------------------------------------ */
/* Use cases, lens switches, colour maps and filters                        */
/* ------------------------------------------------------------------------ */

typedef struct zelox_use_case_info_t {
    bool is_calibrated;
    uint8_t fps;
    uint8_t freq_cnt;
    int uid;
    float unambiguous_range;
    uint32_t mod_freqs[4];
    char const *name;
} zelox_use_case_info_t;

typedef struct zelox_lens_calib_cfg {
    uint8_t en_2d_calib;
    uint8_t en_3d_calib;
    uint8_t en_dist_direct_z;
} zelox_lens_calib_cfg_t;

typedef struct zelox_cmap_cfg {
    zelox_cmap_palette_e color_palette;
    uint8_t histeq_en;
} zelox_cmap_cfg_t;

typedef struct zelox_filter_args_u_intg {
    uint16_t intg_3d;
    uint16_t intg_3dhdr;
} zelox_filter_args_u_intg;

typedef struct zelox_filter_args_u_binning_info {
    uint8_t col_reduction;
    uint8_t row_reduction;
} zelox_filter_args_u_binning_info;

/* Argument of zelox_filter_enable(): each filter id reads one member (see the filter reference at
 * zelox_filter_enable()). The members overlap: median_ksize is the byte depth_filter_mode; raw, case_idx,
 * lens_id, temp_threshold and binning_info are read by no filter. */
typedef union zelox_filter_args_u {
    uint32_t raw;
    uint8_t case_idx;
    uint32_t lens_id;
    uint16_t min_amp;
    uint16_t sat_ratio;
    uint16_t sync_delay;
    int16_t temp_threshold;
    zelox_filter_args_u_intg intg;
    uint8_t median_ksize;
    struct {
        int16_t offset_mm;
        int16_t scale_x1000;
    };
    uint8_t sport_mode;
    uint16_t k_ambient_light;
    zelox_filter_args_u_binning_info binning_info;
    struct {
        uint8_t depth_filter_mode;
        uint8_t depth_filter_strength;
    };
    uint8_t fly_noise_threshold;
} zelox_filter_args_u;

/* ======================================================================== */
/* Exported functions                                                       */
/* ======================================================================== */

/* ---- logging, time helpers and sample conversions (zq_log*, zq_conv_*) -- */

typedef struct zq_log_priv_t zq_log_priv_t;

typedef struct zq_log_t {
    FILE *fp;
    char *path;
    char name[32];
    uint32_t level[3];
    uint8_t flush[3];
    uint8_t inited;
    zq_log_priv_t *priv;
} zq_log_t;

/**
 * The library's default logger, used by every library log line.
 * @return The process-wide logger record (never NULL); initialised by zelox_init().
 */
ZELOX_API zq_log_t *zq_log_default(void);

/**
 * Initialises a logger: console level 5 (LOG_LEVEL_WARN), file level 1 (LOG_LEVEL_DEBUG), no flush. The record
 * is cleared first without closing what it held: call zq_log_uninit() before initialising it again.
 * @param log Logger record to set up; NULL selects the default logger.
 * @param path Log file, opened for appending (created when missing; a regular file or a character device, see
 *     the file rule at the top of this header: a FIFO is refused at once); NULL: no file (the file sink is off,
 *     its level LOG_LEVEL_NONE).
 * @param name Logger name shown in the line prefix, cut to 31 characters; NULL: "NONE".
 * @return The logger; NULL (a message on stderr, the record cleared) when the file cannot be opened or is of a
 *     kind refused, its name cannot be copied or the mutex cannot be made. Ends the process (exit code -3) only when its small private
 *     block cannot be allocated.
 */
ZELOX_API zq_log_t *zq_log_init(zq_log_t *log, const char *path, const char *name);

/**
 * Closes the file, frees what the logger holds and clears the record.
 * @param log Logger from zq_log_init(); NULL: the default logger. A record whose inited is 0 (never
 *     initialised, already uninitialised, or a failed zq_log_init()) is only cleared: whatever its other
 *     bytes hold, nothing is closed or freed.
 */
ZELOX_API void zq_log_uninit(zq_log_t *log);

/**
 * Sets the level and flush switch of one sink.
 * @param log Logger; NULL: the default logger.
 * @param sink 0 console, 1 file, 2 a third level slot the library does not write.
 * @param level Lowest zelox_log_level_e value written to that sink (LOG_LEVEL_NONE: nothing).
 * @param flush Non-zero: flush after each line.
 * @return 1 when taken; 0 for another sink number, or for the file sink while no file is open (the flush
 *     switch is still stored).
 */
ZELOX_API uint8_t zq_log_cfg(zq_log_t *log, int sink, int level, uint8_t flush);

/**
 * Turns on size rotation: when a line written leaves the file beyond size bytes, the file is renamed to
 * rotate_path (replacing an earlier one) and started anew; when the rename fails (a message on stdout) the file
 * is kept and grows on.
 * @param log Logger; NULL: the default logger. Nothing happens while it is not initialised.
 * @param rotate_path Name the full file is renamed to (copied); NULL: nothing is ever rotated.
 * @param size Size limit in bytes.
 */
ZELOX_API void zq_log_rotate_enable(zq_log_t *log, const char *rotate_path, uint64_t size);

/**
 * Turns size rotation off.
 * @param log Logger; NULL: the default logger. Nothing happens while it is not initialised.
 */
ZELOX_API void zq_log_rotate_disable(zq_log_t *log);

/**
 * Closes and reopens the log file (rotating first when rotation is on and the file is over its limit). When
 * the file cannot be reopened (a message on stderr) the file sink stays closed.
 * @param log Logger; NULL: the default logger. Nothing happens while no file is open.
 * @param truncate Non-zero: reopen empty (but appended to when a rotation's rename failed), else append.
 */
ZELOX_API void zq_log_reload(zq_log_t *log, int truncate);

/**
 * Writes the formatted text behind the prefix "YYYYMMDD hh:mm:ss.ms[thread][tag]" to each sink whose level it
 * reaches (console: stdout, coloured when stdout is a terminal). No newline is added: fmt carries its own.
 * @param log Logger; NULL: the default logger. Nothing is written when it is not initialised.
 * @param level zelox_log_level_e value of the line.
 * @param tag Shown in the prefix in place of the logger name; NULL: the logger name.
 * @param fmt printf format; NULL counts as "".
 * @param ... Format arguments.
 * Thread-safe: file writes are serialised by the logger's mutex; console writes are not, so the text of two
 * threads may interleave on stdout.
 */
ZELOX_API void zq_log(zq_log_t *log, int level, const char *tag, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

/**
 * As zq_log(), with the prefix optional.
 * @param log Logger; NULL: the default logger.
 * @param level zelox_log_level_e value of the line.
 * @param no_prefix Non-zero: no prefix.
 * @param tag Shown in place of the logger name; NULL: the logger name.
 * @param fmt printf format; NULL counts as "".
 * @param ... Format arguments.
 */
ZELOX_API void zq_log_fprintf(zq_log_t *log, int level, uint8_t no_prefix, const char *tag,
                              const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

/**
 * As zq_log_fprintf(), with a va_list.
 * @param log Logger; NULL: the default logger.
 * @param level zelox_log_level_e value of the line.
 * @param no_prefix Non-zero: no prefix.
 * @param tag Shown in place of the logger name; NULL: the logger name.
 * @param fmt printf format; NULL counts as "".
 * @param ap Format arguments.
 */
ZELOX_API void zq_log_vfprintf(zq_log_t *log, int level, uint8_t no_prefix, const char *tag,
                               const char *fmt, va_list ap);

/**
 * Writes the formatted text without prefix (and without an added newline).
 * @param log Logger; NULL: the default logger.
 * @param level zelox_log_level_e value of the line.
 * @param fmt printf format; NULL counts as "".
 * @param ... Format arguments.
 */
ZELOX_API void zq_log_raw(zq_log_t *log, int level, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/**
 * Hex dump, 16 bytes a line: the offset, the bytes in hex, then the bytes as characters ('.' for those not
 * printable).
 * @param log Logger; NULL: the default logger.
 * @param level zelox_log_level_e value of the lines.
 * @param data Bytes to dump; nothing for NULL.
 * @param len Number of bytes; nothing below 1.
 * @param with_prefix Non-zero: each line gets the usual prefix.
 */
ZELOX_API void zq_log_hex(zq_log_t *log, int level, const void *data, int len, uint8_t with_prefix);

/**
 * Logs a memory region as its address and its bytes as a quoted string, up to the first byte that is not
 * printable, where `..."(len=N)` (N: len) ends the text. No newline is added.
 * @param log Logger; NULL: the default logger.
 * @param level zelox_log_level_e value of the line.
 * @param data Bytes; nothing for NULL.
 * @param len Number of bytes; nothing for 0.
 * @param buf_size Size of the text buffer allocated for the line: the text is cut to buf_size - 2 characters;
 *     nothing for 0 or less (or when it cannot be allocated).
 * @param with_prefix Non-zero: with the usual prefix.
 */
ZELOX_API void zq_log_memstr(zq_log_t *log, int level, const void *data, uint32_t len,
                             int buf_size, uint8_t with_prefix);

/**
 * Converts n samples, element by element, without clamping: low 8 bits of (source >> shift); a shift of 16 or
 * more gives 0.
 * @param dst Destination, n elements of uint8_t (caller-owned).
 * @param src Source, n elements of uint16_t; must not overlap dst.
 * @param n Number of elements; nothing happens for n <= 0.
 * @param shift Right shift applied to every element.
 * Reentrant; allocates nothing.
 */
ZELOX_API void zq_conv_u16_u8(uint8_t *ZELOX_RESTRICT dst, const uint16_t *ZELOX_RESTRICT src, int n,
                              uint8_t shift);

/**
 * Converts n samples, element by element, without clamping: source x scale.
 * @param dst Destination, n elements of float (caller-owned).
 * @param src Source, n elements of uint16_t; must not overlap dst.
 * @param n Number of elements; nothing happens for n <= 0.
 * @param scale Factor applied to every element.
 * Reentrant; allocates nothing.
 */
ZELOX_API void zq_conv_u16_f32(float *ZELOX_RESTRICT dst, const uint16_t *ZELOX_RESTRICT src, int n,
                               float scale);

/**
 * Converts n samples, element by element, without clamping: source x mul, the exact 32-bit product.
 * @param dst Destination, n elements of uint32_t (caller-owned).
 * @param src Source, n elements of uint16_t; must not overlap dst.
 * @param n Number of elements; nothing happens for n <= 0.
 * @param mul Multiplier applied to every element.
 * Reentrant; allocates nothing.
 */
ZELOX_API void zq_conv_u16_u32(uint32_t *ZELOX_RESTRICT dst, const uint16_t *ZELOX_RESTRICT src, int n,
                               uint16_t mul);

/**
 * Converts n samples, element by element, without clamping: the float product source x scale truncated toward
 * zero to a 64-bit integer (NaN gives 0, products beyond +-2^63 saturate), then its low 8 bits.
 * @param dst Destination, n elements of uint8_t (caller-owned).
 * @param src Source, n elements of float; must not overlap dst.
 * @param n Number of elements; nothing happens for n <= 0.
 * @param scale Factor applied to every element.
 * Reentrant; allocates nothing.
 */
ZELOX_API void zq_conv_f32_u8(uint8_t *ZELOX_RESTRICT dst, const float *ZELOX_RESTRICT src, int n, float scale);

/**
 * Converts n samples, element by element, without clamping: the float product source x scale truncated toward
 * zero to a 64-bit integer (NaN gives 0, products beyond +-2^63 saturate), then its low 16 bits.
 * @param dst Destination, n elements of uint16_t (caller-owned).
 * @param src Source, n elements of float; must not overlap dst.
 * @param n Number of elements; nothing happens for n <= 0.
 * @param scale Factor applied to every element.
 * Reentrant; allocates nothing.
 */
ZELOX_API void zq_conv_f32_u16(uint16_t *ZELOX_RESTRICT dst, const float *ZELOX_RESTRICT src, int n,
                               float scale);

/**
 * Converts n samples, element by element, without clamping: the float product source x scale truncated toward
 * zero to a 64-bit integer (NaN gives 0, products beyond +-2^63 saturate), then its low 32 bits (negative
 * products wrap).
 * @param dst Destination, n elements of uint32_t (caller-owned).
 * @param src Source, n elements of float; must not overlap dst.
 * @param n Number of elements; nothing happens for n <= 0.
 * @param scale Factor applied to every element.
 * Reentrant; allocates nothing.
 */
ZELOX_API void zq_conv_f32_u32(uint32_t *ZELOX_RESTRICT dst, const float *ZELOX_RESTRICT src, int n,
                               float scale);

/**
 * Converts n samples, element by element, without clamping: source as the nearest float, times scale (skipped
 * for a scale of exactly 1).
 * @param dst Destination, n elements of float (caller-owned); may be src.
 * @param src Source, n elements of uint32_t.
 * @param n Number of elements; nothing happens for n <= 0.
 * @param scale Factor applied to every element.
 * Reentrant; allocates nothing.
 */
ZELOX_API void zq_conv_u32_f32(float *dst, const uint32_t *src, int n, float scale);

/* ---- stream framing (zq_stream_*, zq_ostream_*) ------------------------ */

/* Frame header: 24 bytes at offset 8 of every stream segment header. */
typedef struct zq_frame_hdr_t {
    uint32_t frame_size;   /* bytes of the whole frame */
    uint16_t frame_idx;    /* wraps at 65536 */
    uint16_t frame_format; /* sensor frame format code */
    uint16_t width;        /* 0: the driver's default */
    uint16_t height;
    int16_t temp0;         /* 0.1 degC */
    int16_t temp1;
    uint32_t time;         /* hour | min << 5 | sec << 11 | (usec >> 6) << 17 */
    uint32_t meta_size;    /* metadata length, or payload checksum, by opts */
} zq_frame_hdr_t;

/* Stream segment header: 36 bytes, little-endian, sync bytes FB 98. */
typedef struct zq_stream_hdr_t {
    uint16_t sync; /* 0x98FB */
    uint16_t idx;  /* segment counter */
    uint32_t len;  /* payload bytes after the header */
    zq_frame_hdr_t frame;
    uint8_t flags; /* bit 0: fr_bound */
    uint8_t opts;  /* bit 0: cksum_en, bit 1: meta */
    uint16_t hdr_cksum; /* Fletcher-16 of bytes 0..33 */
} zq_stream_hdr_t;

#define ZQ_STREAM_SYNC 0x98FBu
#define ZQ_STREAM_HDR_SIZE 36
#define ZQ_STREAM_FLAG_FR_BOUND 0x01u
#define ZQ_STREAM_OPT_CKSUM_EN 0x01u
#define ZQ_STREAM_OPT_META 0x02u

typedef struct zq_stream_cfg_t {
    uint32_t max_ready; /* most complete frames the ready list keeps */
} zq_stream_cfg_t;

typedef struct zq_stream_state_t {
    uint32_t idx;
    uint32_t total;
    uint32_t discard_cnt;
    uint32_t overflow_cnt;
    uint32_t rdy_in_buf;
    uint32_t rdy_max_wl;
    uint32_t reserved0;
    uint32_t discard_bytes;
    uint32_t reserved1;
    uint32_t reset_sec;
    uint32_t reset_usec;
} zq_stream_state_t;

typedef struct zq_stream_t zq_stream_t;

typedef struct zq_ostream_cfg_t {
    uint8_t cksum_en;
} zq_ostream_cfg_t;

typedef struct zq_ostream_t zq_ostream_t;

/**
 * Creates a frame assembler, which rebuilds whole frames from a byte stream of segment headers
 * (zq_stream_hdr_t) and payload.
 * @param cfg Configuration, copied: how many complete frames the ready list keeps (older ones are dropped and
 *     counted in overflow_cnt); NULL: 10.
 * @return The assembler, or NULL when it cannot be allocated. Free it with zq_stream_destroy().
 */
ZELOX_API zq_stream_t *zq_stream_create(const zq_stream_cfg_t *cfg);

/**
 * Frees an assembler and every frame it holds. No other thread may use it any more.
 * @param s Assembler from zq_stream_create(); nothing happens for NULL.
 */
ZELOX_API void zq_stream_destroy(zq_stream_t *s);

/**
 * Drops every frame (ready or under assembly), clears the statistics and the sequence checks and stamps the
 * reset time (reset_sec, reset_usec); keeps the configuration. Not while another thread feeds.
 * @param s Assembler; nothing happens for NULL.
 */
ZELOX_API void zq_stream_reset(zq_stream_t *s);

/**
 * Replaces the configuration (the ready-frame limit); the limit is atomic, so any thread may call it. It applies
 * from the next completed frame on.
 * @param s Assembler; nothing happens for NULL.
 * @param cfg New configuration, copied; nothing happens for NULL.
 */
ZELOX_API void zq_stream_set_cfg(zq_stream_t *s, const zq_stream_cfg_t *cfg);

/**
 * Copies the configuration out.
 * @param s Assembler; nothing happens for NULL.
 * @param cfg Receives the configuration; nothing happens for NULL.
 */
ZELOX_API void zq_stream_get_cfg(zq_stream_t *s, zq_stream_cfg_t *cfg);

/**
 * Feeds stream bytes: finds and checks segment headers (sync, checksum, sizes), assembles payload into
 * frames, and discards frames whose segments are missing, out of order or fail their payload checksum
 * (counted in the statistics). Complete frames beyond the ready limit are dropped, oldest first.
 * @param s Assembler; NULL gives false.
 * @param data Bytes received, any chunking; NULL: nothing is fed.
 * @param len Number of bytes; nothing is fed for 0 or less.
 * @return True when at least one complete frame is ready after the call.
 * One feeding thread at a time; fetching from another thread is safe (the ready list has its own lock).
 */
ZELOX_API bool zq_stream_feed_input(zq_stream_t *s, const void *data, int len);

/**
 * Takes (or peeks at) the oldest ready frames.
 * @param s Assembler.
 * @param dst Destination of the frame bytes, packed back to back; NULL: none (frames are only taken or
 *     counted).
 * @param dst_len Bytes of dst; copying stops when dst is full: the frame that crosses its end is cut, and the
 *     frames after it are taken (or peeked at) without being copied.
 * @param max_frames Most frames to take.
 * @param hdr Receives the frame header of the first frame taken or peeked at; may be NULL. Not written when no
 *     frame is, nor by a peek with a NULL dst (which only counts the ready frames).
 * @param peek Non-zero: leave the frames in the ready list.
 * @return The number of frames taken or peeked at; 0 when none is ready, for max_frames 0 or a NULL assembler.
 */
ZELOX_API int zq_stream_fetch_frames(zq_stream_t *s, void *dst, int dst_len, uint32_t max_frames,
                                     zq_frame_hdr_t *hdr, uint8_t peek);

/**
 * Copies the assembler's statistics.
 * @param s Assembler.
 * @param state Receives them.
 * @return state; for a NULL assembler state, not filled.
 */
ZELOX_API zq_stream_state_t *zq_stream_get_state(zq_stream_t *s, zq_stream_state_t *state);

/**
 * Fletcher-16 checksum (both sums modulo 255; the first in the low byte), as used by segment headers and
 * calibration files.
 * @param data Bytes.
 * @param len Number of bytes.
 * @param seed Starting value (0 for a fresh sum), or an earlier result to continue a sum.
 * @return The checksum; seed for NULL data or a len of 0 or less.
 */
ZELOX_API uint16_t zq_stream_hash16(const void *data, int len, uint16_t seed);

/**
 * Creates a stream writer, which makes the segment headers of an outgoing stream for a caller that produces
 * one (the library itself does not use it). Payload checksum off.
 * @return The writer, or NULL when it cannot be allocated. Free it with zq_ostream_destroy().
 */
ZELOX_API zq_ostream_t *zq_ostream_create(void);

/**
 * Frees a writer.
 * @param os Writer; nothing happens for NULL.
 */
ZELOX_API void zq_ostream_destroy(zq_ostream_t *os);

/**
 * Restarts the segment and frame counting; keeps the configuration.
 * @param os Writer; nothing happens for NULL.
 */
ZELOX_API void zq_ostream_reset(zq_ostream_t *os);

/**
 * Sets the configuration (payload checksum on or off).
 * @param os Writer; nothing happens for NULL.
 * @param cfg Configuration, copied; nothing happens for NULL.
 */
ZELOX_API void zq_ostream_set_cfg(zq_ostream_t *os, const zq_ostream_cfg_t *cfg);

/**
 * Copies the configuration out.
 * @param os Writer; nothing happens for NULL.
 * @param cfg Receives it; nothing happens for NULL.
 */
ZELOX_API void zq_ostream_get_cfg(zq_ostream_t *os, zq_ostream_cfg_t *cfg);

/**
 * Fills the 36-byte segment header for one payload chunk of a frame: segment counter, frame boundary flag (set
 * when the frame index changes, and, logged, when a chunk of the same index would start at or past its frame
 * size), the frame header, the payload checksum or metadata length in meta_size, and the header checksum.
 * @param os Writer.
 * @param hdr Receives ZQ_STREAM_HDR_SIZE bytes.
 * @param frame Header of the frame the chunk belongs to.
 * @param payload The chunk, read for the checksum (the 32-bit sum of its whole little-endian words); may be
 *     NULL while the checksum is off.
 * @param len Bytes of the chunk.
 * @param meta_len Metadata length to announce, or 0; above 0 it replaces the checksum (option META on, CKSUM
 *     off; logged while the checksum is on).
 * @return len; -1 when os, frame or hdr is NULL, len is negative, or the checksum is on and payload is NULL
 *     with a len of 4 or more.
 */
ZELOX_API int zq_ostream_mkhdr(zq_ostream_t *os, void *hdr, const zq_frame_hdr_t *frame,
                               const void *payload, int len, int meta_len);

/* ---- transport front (zelox_ll_*) and driver lookup -------------------- */

typedef struct zelox_ll_ops_t zelox_ll_ops_t;

/* Low-level device record: the private device record begins with one. */
typedef struct zelox_ll_dev_t {
    void *priv;                 /* backend's per-device block */
    zelox_dev_if_info_t if_info;
    const zelox_ll_ops_t *ops;  /* backend that opened the record */
    uint8_t init_flag;
    zelox_dev_t *dev;           /* owning handle; NULL in list entries */
} zelox_ll_dev_t;

/* Capture events: 0 data, or a negative ZELOX_ERR_CAP_* code. */
typedef void (*zelox_ll_cap_evt_f)(zelox_ll_dev_t *ll, int event, const uint8_t *data,
                                   uint32_t len, void *arg);

struct zelox_ll_ops_t {
    bool (*init)(void);
    void (*uninit)(void);
    void (*set_debug)(int level);
    zelox_ll_dev_t *(*dev_open)(zelox_ll_dev_t *ll);
    zelox_ll_dev_t *(*dev_open_by_fd)(zelox_ll_dev_t *ll, int fd);
    void (*dev_close)(zelox_ll_dev_t *ll);
    int (*dev_list)(zelox_ll_dev_t *list, int capacity);
    bool (*exe_cmd)(zelox_ll_dev_t *ll, uint8_t dir, uint8_t request, uint16_t value, void *buf,
                    int len, int timeout_ms);
    int (*tx_data)(zelox_ll_dev_t *ll, const void *buf, int len);
    void (*cap_abort)(zelox_ll_dev_t *ll);
    void (*cap_wait)(zelox_ll_dev_t *ll, int wait);
    bool (*cap_start)(zelox_ll_dev_t *ll, int loop, zelox_ll_cap_evt_f cb, void *arg);
    bool (*cap_stop)(zelox_ll_dev_t *ll);
    int (*cap_seek)(zelox_ll_dev_t *ll, int pos, int origin);
    bool (*dev_reset)(zelox_ll_dev_t *ll, uint8_t target);
    bool (*reg_write)(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals,
                      uint16_t cnt);
    bool (*reg_read)(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals,
                     uint16_t cnt);
    bool (*param_set)(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt);
    bool (*param_get)(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt);
};

/**
 * Starts the transport backends (USB, then replay). Called by zelox_init().
 * @return True when both started; false (logged) when one failed.
 */
ZELOX_API bool zelox_ll_init(void);

/**
 * Stops the transport backends. Called by zelox_uninit().
 */
ZELOX_API void zelox_ll_uninit(void);

/**
 * Sets the transport's debug level: the libusb log level of the USB contexts made afterwards (devices opened or
 * listed later); the replay backend ignores it.
 * @param level 0 and 1 libusb debug, 2 info, 3 warning, 4 error; 5 and above, or below 0, turn libusb logging
 *     off.
 */
ZELOX_API void zelox_ll_set_debug(int level);

/**
 * Opens the device an interface record names: a record opened before goes back to its own backend; otherwise
 * the USB backend tries first (a DEV_IF_USB or DEV_IF_NONE record: with init_flag set the camera at its bus and
 * port, and address unless 255; without it the first camera found), then the replay backend (a DEV_IF_FILE
 * record naming a recording). No backend opens DEV_IF_ETH records.
 * @param ll Record with its if_info set.
 * @return ll when a backend opened it; NULL for a NULL record or when none did.
 */
ZELOX_API zelox_ll_dev_t *zelox_ll_dev_open(zelox_ll_dev_t *ll);

/**
 * As zelox_ll_dev_open(), by an OS descriptor: the USB backend ignores the descriptor and opens a USB record
 * as zelox_ll_dev_open() does; the replay backend opens nothing this way.
 * @param ll Record.
 * @param fd OS descriptor (not used).
 * @return ll, or NULL (also for a NULL record).
 */
ZELOX_API zelox_ll_dev_t *zelox_ll_dev_open_by_fd(zelox_ll_dev_t *ll, int fd);

/**
 * Closes the device of a record and ends its backend thread.
 * @param ll Record; nothing happens for NULL or a record no backend opened.
 */
ZELOX_API void zelox_ll_dev_close(zelox_ll_dev_t *ll);

/**
 * Lists the USB cameras (the replay backend lists none): bus, port, address, speed, product and vendor strings,
 * init_flag set. The records name the USB backend but are not open.
 * @param list Caller's array of capacity records, zeroed, then filled from the start.
 * @param capacity Records in list.
 * @return Records filled; 0 for a NULL list, a capacity of 0 or less, or when USB cannot be enumerated.
 */
ZELOX_API int zelox_ll_dev_list(zelox_ll_dev_t *list, int capacity);

/**
 * One command exchange with the camera: a class control request, then the status reply that must echo it (a
 * busy camera is asked again for a bounded time). Device to host, the request first sends buf and then reads
 * the answer into it. The replay backend does nothing and answers true.
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param dir 1 host to device, 0 device to host.
 * @param request Request code.
 * @param value Request value.
 * @param buf Data sent or received (caller-owned, len bytes).
 * @param len Bytes of buf, 0 to 65535.
 * @param timeout_ms Timeout in milliseconds of each transfer.
 * @return True when every transfer moved len bytes and the status echoed the command without an error.
 */
ZELOX_API bool zelox_ll_exe_cmd(zelox_ll_dev_t *ll, uint8_t dir, uint8_t request, uint16_t value,
                                void *buf, int len, int timeout_ms);

/**
 * One bulk OUT transfer of a data-image chunk.
 * @param ll Transport record of an open device (the private device record begins with one).
 * @param buf Bytes to send; NULL only with a len of 0.
 * @param len Bytes of buf; 0 sends a zero-length transfer (buf may then be NULL).
 * @return Bytes sent; a negative error (-1 transfer error or cancelled, -2 a negative len or a NULL buf with a
 *     len above 0, -4 no device or the device not ready, -7 timeout, -8 overflow, -9 stall, or libusb's code
 *     when the transfer cannot be submitted); 0 for a NULL record, a record no backend opened, no memory, and
 *     always on the replay backend.
 */
ZELOX_API int zelox_ll_tx_data(zelox_ll_dev_t *ll, const void *buf, int len);

/**
 * Marks the capture stopped without a device command (after a transport error).
 * @param ll Transport record of an open device (the private device record begins with one); nothing happens
 *     for NULL or a record no backend opened.
 */
ZELOX_API void zelox_ll_cap_abort(zelox_ll_dev_t *ll);

/**
 * Called by a fetch before it waits for frames. The replay backend in its sync mode (after a frame rate of 0
 * was set) releases one frame per call; USB does nothing.
 * @param ll Transport record of an open device (the private device record begins with one); nothing happens
 *     for NULL or a record no backend opened.
 * @param wait The fetch's wait in milliseconds (backends ignore it).
 */
ZELOX_API void zelox_ll_cap_wait(zelox_ll_dev_t *ll, int wait);

/**
 * Starts streaming. The backend calls cb on its own thread for every data block and every transport error.
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param loop 1: a recording starts again at its end (replay only; the replay backend also rewinds the
 *     recording at every start).
 * @param cb Event callback: event 0 data, or a negative ZELOX_ERR_CAP_* code.
 * @param arg Passed to cb unchanged.
 * @return True when streaming started (USB: the camera acknowledged the capture command).
 */
ZELOX_API bool zelox_ll_cap_start(zelox_ll_dev_t *ll, int loop, zelox_ll_cap_evt_f cb, void *arg);

/**
 * Stops streaming and waits for the backend's transfers to end (replay: for a delivery in progress, unless
 * called from inside it).
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @return True when stopped (USB: the camera acknowledged the stop command); false for a device being closed.
 */
ZELOX_API bool zelox_ll_cap_stop(zelox_ll_dev_t *ll);

/**
 * Moves a replayed recording to another frame.
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param pos Frame offset.
 * @param origin ZQ_SEEK_SET, ZQ_SEEK_CUR or ZQ_SEEK_END.
 * @return The new frame position (see zelox_cap_seek_frame()), or -1 (no seek on USB devices, NULL record, a
 *     record being closed, or failure).
 */
ZELOX_API int zelox_ll_cap_seek(zelox_ll_dev_t *ll, int pos, int origin);

/**
 * Resets a part of the device. USB: DEV_RST_USB makes the camera re-enumerate; the record is reopened at the
 * same bus and port (any address) and the result is false even when that succeeded. The replay backend rewinds
 * the recording and answers true.
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param target A zelox_dev_rst_e value.
 * @return True when the camera acknowledged the reset.
 */
ZELOX_API bool zelox_ll_dev_reset(zelox_ll_dev_t *ll, uint8_t target);

/**
 * Writes consecutive registers, in pieces. The replay backend does nothing and answers true.
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param target A zelox_dev_reg_e bank.
 * @param addr First register.
 * @param vals cnt values to write; NULL fails on USB.
 * @param cnt Number of registers; 0 sends nothing and answers true.
 * @return True on success (a failed piece ends the call; the pieces before it were written).
 */
ZELOX_API bool zelox_ll_reg_write(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals,
                                  uint16_t cnt);

/**
 * Reads consecutive registers, in pieces. The replay backend answers true and leaves vals as it was.
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param target A zelox_dev_reg_e bank.
 * @param addr First register.
 * @param vals Receives cnt values; NULL fails on USB.
 * @param cnt Number of registers; 0 reads nothing and answers true.
 * @return True on success (vals is undefined otherwise).
 */
ZELOX_API bool zelox_ll_reg_read(zelox_ll_dev_t *ll, uint8_t target, uint32_t addr, uint32_t *vals,
                                 uint16_t cnt);

/**
 * Sends a batch of parameters in their transport form, on USB in pieces of two items, one exchange each. The
 * replay backend takes only the frame rate and answers true: 0 sets sync mode (one frame per
 * zelox_ll_cap_wait()), above 999 paced mode (at the rate recorded or last taken), and a rate from 1 to 999 is
 * taken only in paced mode: in sync mode it is ignored, and the call still answers true. The rewind of
 * zelox_ll_cap_start() reads the recorded rate again once the first frame is read, replacing a rate taken
 * before it.
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param items cnt items (id, length, value bytes).
 * @param cnt Number of items; USB: 0 or less fails, as does NULL items.
 * @return True when the camera accepted every piece (a refused piece ends the call; the pieces before it stay
 *     applied).
 */
ZELOX_API bool zelox_ll_param_set(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt);

/**
 * Reads a batch of parameters in their transport form, on USB in pieces of two items. The replay backend
 * answers from the recording (values of ids it does not know are zeroed, their lengths kept).
 * @param ll Transport record of an open device (the private device record begins with one); NULL, or a record
 *     no backend opened, makes the call fail.
 * @param items cnt items whose ids are set; lengths (at most 18) and values are filled. On a USB failure they
 *     hold what was read before it, and zero lengths and values after that.
 * @param cnt Number of items; 0 answers true; below 0 fails.
 * @return True on success; false also when a reply's id does not match the request.
 */
ZELOX_API bool zelox_ll_param_get(zelox_ll_dev_t *ll, zelox_ll_param_item_t *items, int cnt);

/**
 * zelox_bin_data_write() with a value of 0, its result as a truth value.
 * @param ll Transport record of an open device; NULL fails.
 * @param type Image type (zelox_bin_data_type_e, 3 for the calibration package, 0xFF erase only: the image
 *     file is still read and its size sets the area erased).
 * @param version Version of the new image.
 * @param path File holding the image; NULL fails.
 * @return True when zelox_bin_data_write() returned 1, false when it returned -1.
 */
ZELOX_API bool zelox_ll_firmware_upgrade(zelox_ll_dev_t *ll, uint8_t type, uint16_t version,
                                         const char *path);

/* Lens record in double precision (drivers, undistortion maps). */
typedef struct zq_calib_len_param_t {
    double cx;
    double cy;
    double fx;
    double fy;
    double dcoef[16]; /* only the first eight are ever used */
    int32_t n_dcoef;
    uint32_t width;
    uint32_t height;
} zq_calib_len_param_t;

/* Binary lens record of a driver (per-pixel correction table). */
typedef struct zelox_param_len_bin_t zelox_param_len_bin_t;

typedef struct zelox_drv_ops_t zelox_drv_ops_t;

/* A driver registry row. Each open device works on its own copy. */
typedef struct zelox_drv_t {
    const char *name;
    const char *model;
    const zelox_drv_ops_t *ops;
    zelox_dev_t *dev;
    void *priv;
} zelox_drv_t;

#define ZELOX_DRV_CONSUMED 0xDCBA

struct zelox_drv_ops_t {
    bool (*init)(zelox_drv_t *drv, zelox_dev_t *dev);
    void (*uninit)(zelox_drv_t *drv);
    bool (*frame_get_info)(zelox_drv_t *drv, zelox_frame_info_t *finfo, const zq_frame_hdr_t *hdr,
                           const void *data, uint32_t len);
    int (*frame_decode)(zelox_drv_t *drv, uint16_t *dst, uint32_t dst_size, int type,
                        const void *src, uint32_t src_len, zelox_frame_info_t *finfo);
    int (*need_data)(zelox_drv_t *drv, void *buf, uint32_t n_frames, zelox_frame_info_t *finfo);
    int (*frame_raw_proc)(zelox_drv_t *drv, void *data, int n_frames, zelox_frame_info_t *finfo);
    bool (*lens_param_get)(zelox_drv_t *drv, zq_calib_len_param_t *lens, uint32_t width,
                           uint32_t height);
    zelox_param_len_bin_t *(*lens_data_get)(zelox_drv_t *drv);
    /* count: the capacity of freqs in, the number of frequencies written out. */
    int (*calib_freq_list_get)(zelox_drv_t *drv, uint32_t *freqs, uint32_t *count);
    int (*use_case_list)(zelox_drv_t *drv, zelox_use_case_info_t *list, uint8_t capacity);
    int (*use_case_set_uid)(zelox_drv_t *drv, int uid);
    int (*get_cur_use_case)(zelox_drv_t *drv, zelox_use_case_info_t *info);
    void (*on_cap_state)(zelox_drv_t *drv, uint8_t started);
    void (*on_update_fps)(zelox_drv_t *drv, int fps);
    void (*on_update_intg_time)(zelox_drv_t *drv, uint32_t value, int index);
    void (*on_update_fmt)(zelox_drv_t *drv, uint32_t format);
    void (*on_update_mod_freq)(zelox_drv_t *drv, uint32_t freq0, uint32_t freq1, int reserved);
    void (*on_update_ambient_light_coeff)(zelox_drv_t *drv, uint16_t coeff);
    void (*on_update_roi)(zelox_drv_t *drv, const zelox_param_roi_t *roi);
    int (*calib_load)(zelox_drv_t *drv, int a, int b, int c);
    int (*reserved)(zelox_drv_t *drv);
    int (*reserved2)(zelox_drv_t *drv);
    bool (*filter_enable)(zelox_drv_t *drv, zelox_filter_id_e id, zelox_filter_args_u *args);
    bool (*filter_disable)(zelox_drv_t *drv, zelox_filter_id_e id);
};

/**
 * Looks up the sensor driver of a device by the model code, the second '-'-separated field of the handle's
 * product string (its first 32 characters).
 * @param dev Handle whose product string is set.
 * @return The registry row (shared: each open device works on its own copy), or NULL for a NULL handle, a
 *     product string with fewer than three fields, or a model no driver has.
 */
ZELOX_API zelox_drv_t *zelox_drv_find(zelox_dev_t *dev);

/* ---- library state and devices ----------------------------------------- */

/**
 * Starts the library; call once before anything else. A second call before zelox_uninit() does nothing.
 * Sets up the default logger (console level LOG_LEVEL_WARN, file LOG_LEVEL_DEBUG flushed per line), the
 * transports and the colour map, and empties the path prefix. When the log file cannot be opened nothing is
 * set up (a message on stderr) and a later call tries again. The process-wide state has no lock: call
 * zelox_init(), zelox_uninit() and zelox_path_set() from one thread, with no other call running.
 * @param log_fname Log file name, appended to; NULL: "zelox_YYYYMMDD.log" (local date) in the working
 *     directory; "": no log file.
 */
ZELOX_API void zelox_init(char const *log_fname);

/**
 * Ends the library: stops the transports, frees the colour map and closes the log. Close every device first.
 * Does nothing when the library is not started.
 */
ZELOX_API void zelox_uninit(void);

/**
 * Sets the default logger's levels (zelox_log_level_e; LOG_LEVEL_NONE silences a sink).
 * @param console Console level (stdout, not flushed per line).
 * @param file Log file level (flushed per line); not taken while no log file is open.
 * @param transport Transport debug level, as zelox_ll_set_debug() maps it to libusb's.
 */
ZELOX_API void zelox_log_cfg(zelox_log_level_e console, zelox_log_level_e file,
                             zelox_log_level_e transport);

/**
 * Sets the path prefix put verbatim in front of calibration and lens file names
 * ("<prefix>zelox_param_<id>.bin"), and creates directories for every level of it: one trailing '/' or '\\' is
 * dropped and the rest is taken as a directory path, so a prefix not ending in a separator ("dir/cam_") also
 * creates a directory of that name. Every handle reads the one prefix buffer: set it before opening devices
 * (see zelox_init() for threads). A camera's driver looks for its calibration file there when the camera is
 * opened (see zelox_dev_get_info() for whether it found one).
 * @param prefix Prefix of at most 255 characters (copied); a longer one is refused (logged), the prefix before
 *     it stays, and no directory is made.
 * @return 0 when the last directory exists or was made (or the prefix is empty); -1 for a NULL or too long
 *     prefix, when making the last directory failed, or when something that is not a directory (a regular
 *     file, logged) has its name. Failures making the directories above it are not reported.
 */
ZELOX_API int zelox_path_set(char const *prefix);

/**
 * The path prefix.
 * @return The library's prefix buffer ("" until zelox_path_set()); do not free.
 */
ZELOX_API char const *zelox_path_get(void);

/**
 * Name of a capture error code.
 * @param code 0 or a ZELOX_ERR_CAP_* value.
 * @return "OK", the constant's name, or "**UNKNOWN**"; a static string.
 */
ZELOX_API char const *zelox_error_name(int code);

/**
 * Sets the key from which an "eth://cid@addr" URI derives its token (token = cid ^ key).
 * @param key The key.
 */
ZELOX_API void zelox_eth_token_key_set(uint32_t key);

/**
 * The key of zelox_eth_token_key_set().
 * @return The key.
 */
ZELOX_API uint32_t zelox_eth_token_key_get(void);

/**
 * Lists the USB cameras (recordings are not listed). The handles it fills stay closed and carry only their
 * interface information and init_flag: open one with zelox_dev_open().
 * @param dev_list Caller's array, zeroed and filled from the start.
 * @param dev_list_num Capacity of dev_list.
 * @return Number of handles filled; 0 when none is found, for a NULL array or a capacity of 0 or less (logged).
 */
ZELOX_API int zelox_dev_list(zelox_dev_t *dev_list, int dev_list_num);

/**
 * Opens a device: the transport, the identity (vendor, product, serial, version, capability), the sensor
 * driver and its calibration (a calibration that cannot be loaded is only logged). The EPC and IMX drivers
 * pull the camera's calibration package (zelox_param_load_from_dev()) when the local parameter file is
 * missing, older than the camera's or one that a replayed recording left. A pull that the camera leaves
 * partly undone does not fail the open; the pulled file, when its package arrived, is taken, and the step
 * left undone is logged: a camera that answered neither try at the stop after the package may still stream,
 * the capture counting as stopped as on any device just opened (zelox_cap_config_set() takes effect, and the
 * first start, stop or close sends the stop again); a camera that took neither attempt at normal mode stays
 * in data-upload mode, and a capture brings package frames (format 171) until PARAM_DEV_MODE is set to
 * DEV_MODE_NORMAL (zelox_param_batch_set()). A USB camera on a link below
 * high speed is reset with DEV_RST_USB, which the USB transport reports as failed (see zelox_dev_reset()), so
 * such an open fails. A handle that is still open is closed first (a call still running on it keeps its old
 * record until it returns); a handle that another thread is opening or closing is not opened (NULL, logged,
 * the handle untouched), so of two opens of one handle at once one fails or they run one after the other.
 * A library handle after its close (see zelox_dev_close()) is not opened either (NULL, logged).
 * Until the open returns, calls on the handle from other threads are refused, and so is any
 * zelox_dev_close() of it (a refused close is logged and does nothing).
 * @param dev A handle from zelox_dev_list() or one filled by the caller (if_info set; init_flag set to open the
 *     USB camera at that bus, port and address (255: any), else the first camera found; alloc_flag 0). It must stay valid until
 *     zelox_dev_close(). NULL: the library's single static default handle, opened on the first USB camera
 *     found; while the default handle is open, NULL fails (logged).
 * @return dev (or the default handle), open; NULL on failure (the handle is then closed, the file name of a
 *     DEV_IF_FILE handle freed, and the handle freed if the library allocated it).
 */
ZELOX_API zelox_dev_t *zelox_dev_open(zelox_dev_t *dev);

/**
 * Allocates a handle and opens the device a URI names: "usb://bus:port[:addr]" (decimal numbers up to 255 and
 * nothing after the last; no address: the first camera at any address on that bus and port, so it opens a
 * camera plugged in again, which usually comes back at another address), "eth://cid[:token]@addr" (no backend
 * opens it: the open fails), "file://name" or a plain file name of at most 256 characters (a recording to
 * replay; a regular file, see the file rule at the top of this header: a FIFO fails the open at once). The device opens as with zelox_dev_open(), which says what an open does when the camera leaves
 * steps of its calibration pull undone.
 * @param uri The URI.
 * @return The open handle, owned by the library and taken back by zelox_dev_close() (see there); NULL for a
 *     NULL or malformed URI (a usb URI whose address is not a number up to 255, or with anything after its
 *     numbers, opens no camera) or a failed open (the handle is then taken back).
 */
ZELOX_API zelox_dev_t *zelox_dev_open_by_uri(char const *uri);

/**
 * Opening by an OS descriptor is not supported on this platform: logs and returns NULL.
 * @param fd OS descriptor.
 * @return NULL.
 */
ZELOX_API zelox_dev_t *zelox_dev_open_by_fd(int fd);

/**
 * Closes a device: stops capture (and recording) and marks the device closed, so that new calls on it fail.
 * A zelox_cap_start() or zelox_cap_snapshot() on another thread that the close overlaps either started the
 * camera before the close's stop or starts nothing (false): once this returns, the camera streams only when it
 * left the close's stop unanswered (then the first start, stop or close after the next open sends it again).
 * It waits up to 20 s for calls still running on it on other threads, and the last of them frees the private
 * record when it returns. Every entry point on a device holds the call gate for its whole body
 * (a function's own comment says when it differs) and finds the device by the handle's address in a table
 * of the library's, without reading the handle:
 * a call concurrent with the close either started first and runs to its end on the still valid record, or
 * fails as on a closed device. A call that the close stopped waiting for never reaches the handle again, nor
 * a device opened on it later: the calls it makes on the handle (the steps of a pull, a driver's settings)
 * are refused, so the caller may free or reopen the handle once this returns. A callback may close its own
 * device: the fetch that runs it ends, and the record is freed when the fetch returns. The file name of a
 * DEV_IF_FILE handle is freed. A handle the library allocated (zelox_dev_open_by_uri()) goes back to the
 * library: calls on it fail as on a closed handle (zelox_dev_open() of it too) until a later
 * zelox_dev_open_by_uri() returns the same handle for another device. While a call still runs on a record
 * that was opened on such a handle (a callback that closed its own device, a call the close stopped waiting
 * for, or one that zelox_dev_open() of the handle left running when it closed the handle to open it again),
 * the handle, once closed or failed to open again, is refused by every call and is not given back; only
 * after those calls return can an open by URI return it. A library handle whose alloc_flag the caller
 * cleared before the close is the caller's afterwards (the library neither keeps nor frees it). A fetch on
 * the device waiting on another thread for a running fetch to end returns -1 when the close begins.
 * Two closes of one handle: a close of a handle that another thread is closing, or closing to open it again
 * (zelox_dev_open() of an open handle), waits until that close has let go of the handle; after a reopen it
 * waits for the open to end too, and then closes what that open opened. So once this returns, whoever else
 * was closing the handle, the library neither holds nor writes it. The one close that returns at once, the
 * other close still under way, is one made on a thread that runs a call on the device itself: a callback
 * closing its own device (also through callbacks of other devices nested in it) while another thread closes
 * it; the close under way waits for that call as for any other.
 * @param dev Handle; nothing happens for NULL, a closed handle or one being opened (logged); for one that
 *     another thread is closing, see above.
 */
ZELOX_API void zelox_dev_close(zelox_dev_t *dev);

/**
 * Formats the device's URI ("usb://%03u:%03u:%03u", "eth://cid:token@addr" or "file://name"), under the
 * call gate: an open handle's from its record, a closed or listed (never opened) one's from the handle.
 * @param dev Handle whose interface information is set (open, closed or listed).
 * @param buf Receives the URI, cut to len - 1 characters and terminated.
 * @param len Bytes of buf.
 * @return buf, or NULL (nothing written) for a NULL argument, a len of 0 or less, a handle without interface
 *     information (init_flag 0), an unknown interface type, a handle being opened on another thread or being
 *     closed, or a library handle already closed (logged).
 */
ZELOX_API char *zelox_dev_get_uri(zelox_dev_t *dev, char *buf, int len);

/**
 * Copies the open device's information. Its pointers stay valid while the device is open: uri and freq_list
 * point into the private record, desc into the handle's strings, data_fpath to the path prefix buffer.
 * calib.n_freq counts the modulation frequencies of the calibration the driver found at open (listed in
 * calib.freq_list): 0 when it found none (its file not under the path prefix and none pulled from the camera;
 * the TI driver has none), and an IMX or EPC camera's distances are then decoded without correction.
 * @param dev Open handle.
 * @param info Receives the information.
 * @return info, or NULL for a NULL argument or a closed device.
 */
ZELOX_API zelox_dev_info_t *zelox_dev_get_info(zelox_dev_t *dev, zelox_dev_info_t *info);

/**
 * For drivers: the calibration parameter file name "<prefix>zelox_param_<id>.bin", or for a recording whose
 * calibration file could not take that name, the private copy it decodes with. Holds the call gate while it
 * reads (the drivers call it inside a call on the device, which holds it already).
 * @param dev Handle; NULL or a closed handle gives NULL.
 * @param buf Receives the name, cut to len - 1 characters and terminated.
 * @param len Bytes of buf.
 * @return buf; NULL for a NULL or closed handle, a NULL buf, a len of 0 or less, or a private copy's name that
 *     does not fit.
 */
ZELOX_API char *zq_priv_get_param_absolute_name(zelox_dev_t *dev, char *buf, int len);

/**
 * For drivers: the current frame rate (0 until known). Holds the call gate while it reads (see
 * zq_priv_get_param_absolute_name()).
 * @param dev Handle; NULL or a closed handle gives 0.
 * @return Frames per second.
 */
ZELOX_API int32_t zq_priv_get_fps(zelox_dev_t *dev);

/**
 * For drivers: the calibration parameter id (derived from serial and chip ids at open). Holds the call gate while it reads
 * (see zq_priv_get_param_absolute_name()).
 * @param dev Handle; NULL or a closed handle gives 0.
 * @return The id.
 */
ZELOX_API uint32_t zq_priv_get_param_id(zelox_dev_t *dev);

/**
 * For drivers: the current frame format (zelox_frame_fmt_e). Holds the call gate while it reads (see
 * zq_priv_get_param_absolute_name()).
 * @param dev Handle; NULL or a closed handle gives 0.
 * @return The format.
 */
ZELOX_API uint32_t zq_priv_get_fmt(zelox_dev_t *dev);
/* The device's lens undistortion map (defined with the lens functions). */
typedef struct zq_calib_len_map_t zq_calib_len_map_t;

/**
 * For drivers: the device's lens undistortion map. Holds the call gate while it reads (see
 * zq_priv_get_param_absolute_name()).
 * @param dev Handle; NULL or a closed handle gives NULL.
 * @return The map inside the private record (valid while the device is open), or NULL.
 */
ZELOX_API zq_calib_len_map_t *zq_priv_get_len_calib_handle(zelox_dev_t *dev);

/* ---- device control: reset, registers, parameters, lens, filters ------- */

/* Parameter ids outside zelox_dev_param_e: the distortion coefficients. */
#define PARAM_INFO_LENS_DCOEF0 86
#define PARAM_INFO_LENS_DCOEF1 87

/**
 * Resets a part of the camera. DEV_RST_DEV and DEV_RST_USB make the camera re-enumerate; after DEV_RST_USB the
 * transport reopens the camera at the same bus and port, and the result is false even when that succeeded. A
 * recording rewinds instead (true).
 * @param dev Open handle; NULL or a closed handle fails.
 * @param target A zelox_dev_rst_e value up to DEV_RST_MCU.
 * @return True when the camera acknowledged the reset; false for a closed device or a target below 0 or above
 *     DEV_RST_MCU (logged).
 */
ZELOX_API bool zelox_dev_reset(zelox_dev_t *dev, zelox_dev_rst_e target);

/**
 * Writes cnt consecutive registers of a bank.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param target Register bank.
 * @param reg_base First register address.
 * @param vals cnt values (caller-owned); NULL fails unless cnt is 0.
 * @param cnt Number of registers, at most 65535 (more fails, logged); 0 writes nothing.
 * @return True on success (on a recording always, with nothing written). Thread-safe against other calls on the
 *     device; it blocks while it talks to the camera.
 */
ZELOX_API bool zelox_reg_batch_write(zelox_dev_t *dev, zelox_dev_reg_e target, uint32_t reg_base,
                                     uint32_t *vals, uint32_t cnt);

/**
 * Reads cnt consecutive registers of a bank.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param target Register bank.
 * @param reg_base First register address.
 * @param vals Receives cnt values (caller-owned); NULL fails unless cnt is 0.
 * @param cnt Number of registers, at most 65535 (more fails, logged); 0 reads nothing.
 * @return True on success (on a recording always, with vals left as they were); vals is undefined on false.
 */
ZELOX_API bool zelox_reg_batch_read(zelox_dev_t *dev, zelox_dev_reg_e target, uint32_t reg_base,
                                    uint32_t *vals, uint32_t cnt);

/**
 * Sets parameters, then tells the driver and the recording about the ones it follows (frame rate, integration
 * times, frame format, modulation frequencies, region of interest, capture mode). A USB camera takes the items
 * two per exchange, in order, and the first exchange it refuses ends the call: the items of the exchanges before
 * it are already applied on the camera, yet the call answers false and mirrors none of the items: the library's
 * own copies (frame rate, format, ...), the driver and the recording stay as they were. The device mode is the
 * one exception: after a false call with a PARAM_DEV_MODE item the library no longer knows the camera's mode,
 * and zelox_cap_start() reads the camera's settings as in normal mode.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param items cnt items: param_id, param_val_len (at most 18, else the call fails) and the value
 *     (caller-owned); NULL fails unless cnt is 0.
 * @param cnt Number of items; below 0 fails; 0 sends nothing (a USB camera then answers false, a recording
 *     true).
 * @return True when the camera accepted every item. Thread-safe against other calls on the device; it blocks
 *     while it talks to the camera.
 */
ZELOX_API bool zelox_param_batch_set(zelox_dev_t *dev, zelox_param_item_t *items, int cnt);

/**
 * Reads parameters: a USB camera two per exchange, in order, a recording from its own properties.
 * A recording answers PARAM_FRAME_FORMAT with the format of the frames it delivers: that of the last frame it
 * read that the driver delivers (an ambient frame, FRAME_FMT_GRAY, is consumed by the EPC and IMX drivers), or,
 * before one was read (at the open, after zelox_cap_start() or a rewind), that of the next such frame in the
 * file; after zelox_cap_seek_frame(), that of the last such frame before the new position (the next one where
 * none lies before it); a recording without such a frame answers the format of each frame as it is read. A frame's format is
 * what its recorded description says: the last "ZQ_FRAME_INFO" or "ZQ_FRAME_FMT" before it in the file. A
 * format set while recording is so answered once the first frame recorded in it is read, not while the frames
 * of the old format still cached then play, wherever its "ZQ_FRAME_FMT" lies. In paced mode the frames read
 * run ahead of the fetches by as many as the frame cache holds; in sync mode (PARAM_FRAME_RATE 0) one is read
 * per frame a fetch waits for.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param items cnt items with param_id set and param_val_len at most 18 (else the call fails);
 *     param_val_len and param_val are filled. NULL fails unless cnt is 0.
 * @param cnt Number of items; below 0 fails; 0 answers true.
 * @return True on success; on false (also when only a later exchange failed) items are unchanged.
 */
ZELOX_API bool zelox_param_batch_get(zelox_dev_t *dev, zelox_param_item_t *items, int cnt);

/**
 * Lens file name: "<prefix>lens_param[_<id>].bin|.txt".
 * @param dev Open handle.
 * @param buf Receives the name, cut to len - 1 characters and terminated.
 * @param len Bytes of buf.
 * @param binary True: ".bin", false: ".txt".
 * @param with_id True: with the device's calibration parameter id.
 * @return buf; NULL (nothing written) for a NULL or closed handle, a NULL buf or a len of 0 or less.
 */
ZELOX_API char *zelox_lens_param_filename(zelox_dev_t *dev, char *buf, int len, bool binary,
                                          bool with_id);

/**
 * The lens parameters the driver uses (camera, lens file or calibration, by driver), for the current frame
 * size.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param lens Receives cx, cy, fx, fy (pixels), the distortion coefficients and their count (written, possibly
 *     zeros, also on false when the driver has a lens getter); NULL fails.
 * @param reserved Not used.
 * @return True when the driver has lens parameters.
 */
ZELOX_API bool zelox_lens_param_get(zelox_dev_t *dev, zelox_len_param_t *lens, uint32_t reserved);

/**
 * Stores lens parameters in the camera in one zelox_param_batch_set() of three items: PARAM_INFO_LENS (cx, cy,
 * fx, fy), then PARAM_INFO_LENS_DCOEF0 and PARAM_INFO_LENS_DCOEF1 with the first eight distortion coefficients
 * (those beyond n_dcoef sent as 0). A USB camera takes them in two exchanges: when it refuses the second, the
 * first two items are already stored and the call answers false.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param lens Lens parameters (read); NULL fails.
 * @return True when the camera accepted them.
 */
ZELOX_API bool zelox_lens_param_set(zelox_dev_t *dev, zelox_len_param_t const *lens);

/**
 * Sets the device's lens switches: undistortion (en_2d_calib), distance to depth (en_3d_calib), and whether
 * distances are already depth (en_dist_direct_z). Read by the lens correction calls.
 * @param dev Open handle; nothing happens for NULL or a closed handle.
 * @param cfg Switches, copied; nothing happens for NULL.
 */
ZELOX_API void zelox_lens_calib_config_set(zelox_dev_t *dev, zelox_lens_calib_cfg_t *cfg);

/**
 * The device's lens switches (1, 1, 0 after open).
 * @param dev Open handle.
 * @return The record inside the private record (valid until close), or NULL for a NULL or closed device.
 */
ZELOX_API zelox_lens_calib_cfg_t *zelox_lens_calib_config_get(zelox_dev_t *dev);

/**
 * Switches a driver filter or feature on, or sets its values again. What an id does is the driver's, by the
 * sensor family of the camera's model: EPC and IMX cameras have the switches below; the TI OP8241 stub has
 * none and answers -1 to every id, enable and disable alike. The switches and their values are the open
 * device's own (every open device has a driver state of its own) and start as "open" says below at every
 * zelox_dev_open().
 *
 * Filter reference (the filter ids of zelox_filter_id_e, the members of zelox_filter_args_u). "reads": the
 * member the id reads, and nothing else of the union (NULL args reads as all zero). "open": the switch
 * after zelox_dev_open(). -1: the call's result. Disable switches off what enable switched on and keeps the
 * values for the next enable, unless said otherwise. The image filters (DEPTH_FILTER, AMP, FLYNOISE) act on
 * the distance images only; gray images take none. The raw distance (zelox_frame_get_dist_raw()) takes only
 * OFFSET: no calibration switch, no image filter and no HDR merge (with EPC HDR on it keeps both exposures'
 * rows, and a pixel saturated in one exposure reads in that exposure's rows as a pixel without amplitude).
 * <pre>
 *  0 LEN_CALIB     reads nothing. Sets the device's lens switches (zelox_lens_calib_config_get()) to
 *                  en_2d_calib 1, en_3d_calib 1, en_dist_direct_z 0, as at open; disable sets all three 0.
 *  1 PIXEL_CALIB   reads nothing. Distances with the calibration file's per-pixel tables; off: with its
 *                  global model only. EPC: off at open; -1 while no calibration is mounted or in sport
 *                  mode 1 or 2, the switch being set all the same. IMX: on at open when a calibration is
 *                  mounted (set again by every frequency change); -1 (switch unchanged) without one.
 *  2 DEPTH_FILTER  reads depth_filter_mode (byte 0) and depth_filter_strength (byte 1). Off at open.
 *    = MEDIAN      EPC: the bilateral filter; IMX: a 3x3 median, the bilateral filter and hole filling.
 *                  Only mode 240 sets parameters: spatial sigma strength/1000 of the image width (height),
 *                  range sigma 0.05 of the range 0..4096 mm (EPC) or 0..1024 mm (IMX; for strength above
 *                  50: (strength - 50) / 250 + 0.05; for strength 50 and below, no median). Every other
 *                  mode, 0..255, switches the same filters on with the parameters as they are: the
 *                  built-in ones, the last mode 240's or (IMX) the sigmas a frequency change set for the
 *                  frequency. ZELOX_FILTER_ID_MEDIAN is this id and median_ksize is the mode byte: it sets
 *                  no kernel size (3, 5, 7 and 255 all give the mode-0 filter).
 *  3 RESERVED      -1.
 *  4 AMP           reads min_amp, in gray counts (the gray image's unit). A pixel whose amplitude is below
 *                  min_amp squared (gray below min_amp) gets distance 0; on EPC also one above (2048 -
 *                  min_amp) squared, so min_amp above 1024 keeps no pixel. EPC: on at open with 30; a
 *                  pixel whose amplitude is within 100 outside a limit keeps the previous frame's decision
 *                  (removed on the first frame after an enable). IMX: off at open.
 *  5 AUTO_INTG     reads sat_ratio, the target in saturated samples per mille. Off at open. EPC: each
 *                  frame decoded for the first time steps the camera's integration time (PARAM_INTG_TIME)
 *                  within 50..1500 us: +50 us while fewer samples than the target are saturated (and few
 *                  are near saturation or dark), -10 us per 10 per mille saturated at or above it; no step
 *                  for sat_ratio 0 or with HDR on. IMX: the camera's own control (PARAM_INTG_TIME intg_us
 *                  0xFFFF, intg_us_param sat_ratio); enabling it again while on sends nothing (disable
 *                  first to change the target); disable sends intg_us 0xFFFE.
 *  6 SYNC_DELAY    reads sync_delay: the delay sent to the camera (PARAM_SYNC_DELAY; 0 sends a random
 *                  delay). Off at open. Decoding checks each frame's illumination sync; a frame out of sync
 *                  is not decoded (the getter answers 0) and the delay is sent, unless the device sent it
 *                  already within the same whole second of the wall clock (the same count of seconds):
 *                  then the frame is decoded. So there is at most one write, and one frame dropped, per
 *                  clock second, each device on its own; two can come a millisecond apart, across a second
 *                  boundary.
 *                  EPC checks four-plane frames only (format 2 without sport mode); on IMX a frame shorter
 *                  than four 16-bit planes (the use cases' formats 15, 16 and 17) is always out of sync.
 *  7 TEMP_MONITOR  reads nothing (temp_threshold is not read). On at open: a frame fetch logs
 *                  "Tib:.., Tcb:.., FPS:../.." at LOG_LEVEL_NOTICE2 with the first frame after open or a
 *                  capture stop, then when the wall clock's whole seconds are at least 10 past those of
 *                  the device's last such line: two lines of one capture come more than 9 s apart, not
 *                  always 10 s.
 *  8 HDR           reads intg.intg_3d and intg.intg_3dhdr, in us: sent to the camera as PARAM_INTG_TIME
 *                  and PARAM_HDR_INTG_TIME (-1 when it refuses). EPC: the distance and gray images merge
 *                  the two exposures' rows (not when intg_3d is 0x5AA5); the raw distance keeps both
 *                  exposures' rows. IMX: the camera goes to frame format 15. Disable sends
 *                  PARAM_HDR_INTG_TIME 0 (IMX: back to the format before).
 *  9 OFFSET        reads offset_mm (mm, signed), added to every distance. EPC: on at open with 0 mm;
 *                  scale_x1000 not read. Without a calibration mounted, and in the raw distance always,
 *                  the sum is not wrapped into the range: a sum below 0 is 0, no distance (1500 mm with
 *                  offset -2000: 0, which the filters and the point cloud take as no measurement: the
 *                  point 0, 0, 0), and a sum above 65535 is 65535; enable answers 0 with no warning (a
 *                  LOG_LEVEL_DEBUG line names a changed value). With a calibration the sum wraps into the
 *                  range once; one still below 0 is 0 too. IMX: off at open; also reads scale_x1000:
 *                  distances times scale_x1000 / 1000 (0: 1.0) before the offsets are added; the sum wraps
 *                  into the range.
 * 10 SPORT_MODE    reads sport_mode. EPC: 0, 1, 2 set the camera's frame format 1 (two DCS planes), 4
 *                  (one plane) or 2 (four planes, decoded from two); other values and a refused format:
 *                  -1. Disable sets format 2. IMX: -1, and disable -1.
 * 11 SYS_CALIB     reads nothing. EPC: on at open; reads the camera's system calibration
 *                  (PARAM_SYS_CALIB_COEFF) and applies its gain and offset (mm) to calibrated distances;
 *                  -1 (switch unchanged) when the camera has none valid. IMX: -1; disable answers 0 and
 *                  changes nothing.
 * 12 AMBIENT_LIGHT_CALIB  reads k_ambient_light, the ambient image's divisor (0: 1). EPC: on at open
 *                  (200); the ambient image is all zero in this library, so no distance changes. IMX: -1;
 *                  disable answers 0 and changes nothing.
 * 13 FLYNOISE      reads fly_noise_threshold, 0..31 (above 31: 31). Off at open. A pixel on a step that
 *                  is steep against its own distance gets distance 0 (EPC 3x3, IMX 5x5 neighbours); a
 *                  larger threshold removes more: 0 the fewest, 31 the most. A flat wall stays whole at
 *                  any distance and threshold (the test is exact). IMX: a frequency change sets
 *                  the frequency's threshold (2 at 120 MHz) unless DEPTH_FILTER's last mode was 240.
 * 14 TEMP_CALIB    reads nothing. On at open: calibrated distances corrected for the sensor temperatures'
 *                  difference from the calibration's.
 * Other ids: -1. ZELOX_FILTER_CNT is 3 (it follows the MEDIAN alias), not the number of ids: they run 0..14.
 * EPC: every distance image ends with a 3x3 hole filling (IMX with MEDIAN on too): a pixel of distance 0 (removed,
 * or a sum below 0) next to a kept one takes the largest distance among its 3x3 neighbours, so AMP and FLYNOISE
 * show only where several pixels are removed together. Every other distance passes unchanged, 1 to 65535 (below
 * about 4.57 MHz the range passes 32767 mm: 49965 mm at 3 MHz); a pixel without amplitude gives its neighbours no
 * distance of 32768 or more (EPC's mark 65500 for saturated samples) and is 0 afterwards.
 * </pre>
 * @param dev Open handle; NULL or a closed handle fails.
 * @param id Filter; see the reference above for what each family does with it.
 * @param args Filter arguments: the zelox_filter_args_u member the reference names for the id; NULL reads
 *     as all zero.
 * @param reserved Not used.
 * @return 0 when the driver took it; -1 for a closed device, a device without driver or a filter the driver
 *     refused (see the reference).
 */
ZELOX_API int zelox_filter_enable(zelox_dev_t *dev, zelox_filter_id_e id, zelox_filter_args_u *args,
                                  int reserved);

/**
 * Switches a driver filter off: what that undoes for each id and sensor family is in the filter reference
 * at zelox_filter_enable(). The filter's values stay for the next enable.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param id Filter.
 * @return 0 when the driver took it, -1 otherwise (every id on the TI stub; RESERVED and ids above 14; on
 *     IMX also SPORT_MODE).
 */
ZELOX_API int zelox_filter_disable(zelox_dev_t *dev, zelox_filter_id_e id);

/**
 * The driver's use cases: uid (the index), modulation frequencies and their count, frame rate and name;
 * unambiguous_range is not filled (0). is_calibrated is set once the device's calibration covers every
 * frequency of the use case (this call sets it).
 * @param dev Open handle; NULL or a closed handle fails.
 * @param list Receives up to max records; the name pointers are the driver's (valid while open).
 * @param max Capacity of list (cut to 255).
 * @return Number of records written: at most 3 for the IMX driver, 0 for the TI and EPC drivers, which have no
 *     use cases; -1 for a NULL or closed device, NULL list, max 0 or less, or a device without a driver.
 */
ZELOX_API int zelox_use_case_list(zelox_dev_t *dev, zelox_use_case_info_t *list, int max);

/**
 * The use case the driver keeps as current: the one the last zelox_use_case_set_uid() on this open device
 * selected (once the camera took its frequencies, also when setting its frame rate and format then failed),
 * the first (uid 0) after open. It is not read from the camera: the camera may run other frequencies (those
 * it started with, or set with zelox_param_batch_set()). Its is_calibrated is as the last
 * zelox_use_case_list() left it (false before any).
 * @param dev Open handle; NULL or a closed handle fails.
 * @param info Receives it; NULL fails.
 * @return The driver's result (0 on success); -1 on failure, also for a driver without use cases (TI, EPC).
 */
ZELOX_API int zelox_get_cur_use_case(zelox_dev_t *dev, zelox_use_case_info_t *info);

/**
 * Selects one of the first three use cases: sets its modulation frequencies in the camera (the driver's tables
 * follow them), then the driver keeps it as the current use case (zelox_get_cur_use_case()) and sets its
 * frame rate and frame format in the camera.
 * @param dev Open handle; NULL or a closed handle fails.
 * @param idx 0-based index into zelox_use_case_list().
 * @return The driver's result (0 on success); -1 for a NULL or closed device, a driver without use cases, an
 *     index out of range (logged), a refused frequency (nothing changes) or a refused frame rate or format
 *     (the use case is current nonetheless).
 */
ZELOX_API int zelox_use_case_set_uid(zelox_dev_t *dev, int idx);

/* ---- capture ----------------------------------------------------------- */

/**
 * Sets the capture configuration: frame cache size, both callbacks (replacing what the setters installed),
 * and recording to a file. The cache size is the most assembled frames kept (below 2, zelox_cap_start()
 * fails). While capturing, the cache size stays (a change is logged and ignored) and a changed recording is
 * closed and started anew. A recording (fname_replay with en_save_replay, en_save_dist_u16 or
 * en_save_gray_u16 set) is opened by zelox_cap_start() (or anew by a change during capture); its streams are
 * made by the first fetch of it that delivers frames, after that fetch's callbacks, and take that fetch's
 * frame format. The raw stream (en_save_replay) gets the frames each fetch delivers whole into its buffer (also
 * those the driver makes itself, as they are delivered, so a replay makes none again; such recordings carry
 * version 1.1 in "ZQ_REP_VER", and the replay of an earlier one, which holds the camera's frames only, makes
 * them as the live capture did), or with en_save_manually
 * 1 only those given to zelox_cap_save_frame(). It also gets the frames the driver consumes (EPC and IMX
 * ambient frames), which a replay hands to the driver again, where a fetch asked for one frame
 * (zelox_cap_get_frame(), zelox_cap_snapshot(), zelox_cap_get_frames() with n 1): from the first frame
 * delivered on, in the order they came, with the last one consumed before it written just before it (when
 * the memory for that copy cannot be had it is left out, logged). Where a fetch asked for more, they are not
 * recorded. A recording file that cannot be created, or is of a kind the file rule at the top of this header
 * refuses (a regular file or a character device; a FIFO is refused at once), is only logged (a warning),
 * and a NULL fname_replay with a save switch set is ignored without a line: the configuration, the start and
 * the fetches succeed, and nothing is recorded. The file is created (an existing one truncated) before the
 * transport starts: a zelox_cap_start() that then fails has already replaced the file named. A write to the
 * recording that fails later (a full disk, the file size limit) is only logged as well: the fetches go on
 * delivering their frames, and nothing tells the program. A recording whose capture delivered no frame holds
 * no stream, and opening it as a replay fails ("No replay stream found"). "While capturing" runs from a
 * zelox_cap_start() that worked to a stop the camera answered (a capture that ended by itself, or whose
 * zelox_cap_stop() failed, still counts). After a zelox_cap_start() that failed, and on a device never
 * started, the capture is stopped: the cache size set here takes effect and a recording waits for the next
 * zelox_cap_start(), also after a zelox_cap_stop() that the camera left unanswered. The capture of a
 * calibration pull (zelox_param_load_from_dev(), also the one an open makes) is not the program's, nor is the
 * one a zelox_cap_snapshot() starts for itself: whatever the camera answered their stop, they leave the capture
 * stopped as on a device never started.
 * @param dev Open handle.
 * @param cfg Configuration; the file name is copied.
 * @return True when set; false for a NULL argument or a closed device (the latter logged).
 */
ZELOX_API bool zelox_cap_config_set(zelox_dev_t *dev, zelox_cap_cfg_t const *cfg);

/**
 * Copies the capture configuration.
 * @param dev Open handle; nothing happens for NULL or a closed handle.
 * @param cfg Receives it; its fname_replay points to the library's copy (valid until the next set or close).
 *     Nothing happens for NULL.
 */
ZELOX_API void zelox_cap_config_get(zelox_dev_t *dev, zelox_cap_cfg_t *cfg);

/**
 * Sets the frame-ready callback.
 * The library calls it only from inside zelox_cap_get_frames(), zelox_cap_get_frame() and
 * zelox_cap_snapshot(), on the thread that made that call, with no library lock held but the device's fetch
 * lock (a fetch on the same device from another thread waits until this one returns): once per frame
 * delivered (also a frame the driver makes itself), and for frames fetched beyond the count asked for; never
 * for a frame the driver consumes (it is offered the frame first, see zelox_cap_get_frames()). A frame that
 * does not land whole in the fetch
 * buffer (beyond the count, buf NULL, or cut to the room left) lies whole in a 4 MiB scratch buffer; a larger
 * one gets no call (logged). The frame record is valid only during the call; frame_data points into the fetch
 * buffer, or into the scratch buffer that is freed after the call: copy what you need. The callback may call
 * the frame getters, point-cloud, colour-map and file functions, zelox_cap_stop() and zelox_dev_close(); it must
 * not reopen the device or start another fetch on it (such a fetch returns -1).
 * A callback must return normally. One that leaves by longjmp() skips the end of the fetch: the fetch lock
 * stays held (a fetch on the device from another thread waits until the device is closed, then returns -1;
 * one from this thread returns -1) and
 * the device is never freed (zelox_dev_close() waits out its 20 s on another thread, returns at once on this
 * one), so the camera stays claimed until the process ends. A C++ exception thrown through the library also
 * skips the end of the fetch, though it lets go of the device's fetch lock: the capture may still write a frame
 * into the buffer that fetch was given, so keep that buffer until the device is closed.
 * A callback that closes its own device ends the fetch that runs it: zelox_cap_get_frames() and
 * zelox_cap_snapshot() then return -2 (false), the close having stopped the capture, even when frames were
 * already delivered to buf; zelox_cap_get_frame(), and a fetch of the frames left after a capture ended by
 * itself, return the frames delivered; a fetch on the device waiting on another thread for that fetch to end
 * returns -1 at the close. A callback that closes another device waits, as any close, for that
 * device's calls running on other threads (up to 20 s): two callbacks that close each other's device both
 * wait that long. A callback may fetch on another device: the fetch waits for that device's fetch to end
 * first, unless the wait would close a cycle (that fetch's thread waits, directly or through a chain of
 * such callbacks, for a fetch this thread runs, as when two cameras' callbacks fetch on each other's camera
 * at once): then it returns -1 at once, as a fetch on the callback's own device does.
 * @param dev Open handle; nothing happens for NULL or a closed handle.
 * @param cb The callback; NULL removes it.
 */
ZELOX_API void zelox_cap_set_callback_on_frame_ready(zelox_dev_t *dev, zelox_cap_frdy_f cb);

/**
 * Sets the error callback, called (on the fetching thread, inside a fetch, as the frame-ready callback) with
 * a stored capture error: a ZELOX_ERR_CAP_* code and its argument (for ZELOX_ERR_CAP_FRAME_DISCARD the number
 * of frames discarded as incomplete or corrupt since capture started, cast to a pointer; frames dropped because
 * the cache was full do not count and raise no error; else NULL).
 * Returning true clears the error and capture goes on; false requests a stop: nothing more is delivered until
 * zelox_cap_start() (see zelox_cap_get_frames() for what the fetches return meanwhile). The callback gets the
 * errors a running fetch finds stored after it began, and the frame-discard notices. A negative error stored
 * while no fetch runs (a camera unplugged between two fetches) never reaches it: once the frames assembled
 * before it are delivered, it is the result of the next fetch, and cleared; without a callback every negative
 * error is handed out so. What zelox_cap_set_callback_on_frame_ready() says of a
 * callback's locks, of leaving it other than by returning and of closing a device from it holds here too.
 * @param dev Open handle; nothing happens for NULL or a closed handle.
 * @param cb The callback; NULL removes it.
 */
ZELOX_API void zelox_cap_set_callback_on_error(zelox_dev_t *dev, zelox_cap_err_f cb);

/**
 * Whether capture runs.
 * @param dev Handle; NULL or a closed handle gives false.
 * @return True while the device is open, capturing and no stop was requested. A capture that ended by itself
 *     (see zelox_cap_get_frames()) reads false although it is not stopped, and the error that ended it may
 *     still be stored: without an error callback it is the result of the next fetch, not of the fetch that
 *     waited when it came (that one returns 0), so a 0 with this false is not yet the end of the capture.
 */
ZELOX_API bool zelox_cap_is_ongoing(zelox_dev_t *dev);

/**
 * Starts capture (stopping first when needed): reads frame rate, frequencies, format and integration times
 * (not while the camera is known to be in another mode than normal, such as data upload: a PARAM_DEV_MODE set
 * that it answered), clears stored errors, starts recording when configured, and starts streaming.
 * A restart (a start of a running capture) stops it as zelox_cap_stop() does: a fetch running on another
 * thread returns -2, also one that had already delivered its frames (see zelox_cap_get_frames()). A fetch
 * that begins on another thread while a start runs waits for the start to end, then fetches from the capture
 * it started (or returns -2 when the start failed); it never answers -2 at once nor waits out its time-out
 * because of the start. A close of the device ends that wait at once (-2), so does the thread's fetch check
 * of a language binding (Ctrl-C in Python). A fetch that began before the start, on a stopped capture,
 * returns -2 at once: it does not fetch from a start that came after it. A restart from inside a callback of
 * the running fetch does not end that fetch (unless the start fails). A start that fails leaves the capture
 * stopped: the fetches return -2, zelox_cap_config_set() takes effect, and when the camera did not answer the
 * stop that the start sent first, or the transport's start failed (the camera may have taken the start
 * command though its answer was lost, and may not have answered the stop that follows it), the next start,
 * zelox_cap_stop() or close sends the stop again. A start that a zelox_dev_close() on another thread
 * overlaps either runs before the close's stop, which then stops the camera, or fails and sends nothing.
 * @param dev Open handle.
 * @return True when streaming started; false for a closed device (also one whose close began on another
 *     thread while this start waited to run), a frame cache below 2 or a transport failure.
 */
ZELOX_API bool zelox_cap_start(zelox_dev_t *dev);

/**
 * Stops capture and recording; wakes a fetch waiting on another thread, which returns -2 once this stop has
 * stopped the transport (a fetch woken before then, or one that begins while this stop runs, waits for it).
 * A fetch on another thread that this stop overlaps at its end returns -2 as well, even when its buffer and
 * frame record already hold its frames (those frames are not recorded). A fetch that begins after this stop
 * returns -2 at once, also when a zelox_cap_start() on another thread follows a moment later.
 * @param dev Open handle.
 * @return True when stopped (also when it was not capturing); false for a closed device or a failed transport
 *     stop. Only a stop the camera answered counts: after a false one the next zelox_cap_stop(),
 *     zelox_cap_start() or close sends the stop again. A false one on a capture that was not running (a
 *     device just opened, or after a failed zelox_cap_start()) leaves it stopped, as zelox_cap_config_set()
 *     says. An unplugged USB camera cannot be stopped: false, and the
 *     capture that ended by itself stays so (the fetches return 0 at once, see zelox_cap_get_frames()) until
 *     the device is closed; such a stop stores no error for a fetch or the error callback.
 */
ZELOX_API bool zelox_cap_stop(zelox_dev_t *dev);

/**
 * Fetches n raw frames, waiting up to n x (100 + 1000 / fps) ms + 2 s (1000 / fps in whole milliseconds; an fps
 * still unknown counts as 20), at most 31,536,000 ms (8.8 h) however large n is; in triggered capture mode
 * (PARAM_DEV_CAPTURE_CFG mode not 0) always 31,536,000 ms. zelox_cap_stop(), zelox_cap_start() of the running
 * capture (a restart) or zelox_dev_close() on another thread ends the wait (with -2, see below). A fetch that
 * begins while zelox_cap_start() or zelox_cap_stop() runs on another thread waits for it to end first (a
 * close ends that wait with -2), then fetches from the capture a start began, or returns -2 after a stop. A
 * fetch that begins on a stopped capture returns -2 at once. Only one fetch runs on a device at a time: a fetch waits, without
 * a time limit, for the one running on another thread to end; one that a callback starts on another device
 * is refused instead when that wait would close a cycle (see zelox_cap_set_callback_on_frame_ready()). Frames
 * land back to back in buf; each frame is frame_size bytes (see the frame
 * information): a batch ends at a frame of another size or format (frame size, format, width or height) than
 * its first, and the fetch answers the frames before it at once; the frames from there on wait for the next
 * fetch, which delivers them first (the bytes of such a frame that the driver was offered may lie in buf past
 * the frames delivered). Frames ready beyond n go to the frame-ready callback only. Callbacks run inside this
 * call (see zelox_cap_set_callback_on_frame_ready()).
 *
 * What buf and frame hold by the answer, on every path a fetch returns by (its wait, a time-out, a batch the
 * driver consumed, a stop, restart or close on another thread or in a callback):
 *
 * | answer | buf | frame |
 * |---|---|---|
 * | n > 0 | the n frames delivered, back to back | the first one's description |
 * | 0 | no frame delivered | zeroed |
 * | -2 | the frames delivered before a stop, restart or close ended the fetch, if any | the first one's description when frames were delivered, else zeroed |
 * | a stored ZELOX_ERR_CAP_* code | no frame delivered | zeroed |
 * | -1 for n 0, a fetch refused, or a device closed while this fetch waited for another's turn | untouched | zeroed |
 * | -1 for a NULL handle or a device closed before the call | untouched | untouched |
 *
 * zelox_cap_get_frame() follows this table, but leaves frame as it was where the table says zeroed. A batch the
 * driver consumes (an EPC or IMX ambient frame) is not delivered: frame never describes it, though its bytes may
 * lie in buf past the frames delivered (also under a stored error that the fetch, begun again, then answers),
 * as may those of a frame that began to arrive there and was dropped; a stored error found when the call began
 * leaves buf untouched. The driver is offered each frame as soon as its bytes are whole, before anything else
 * is done with it (its frame-ready call, the record, the recording): when n is 1, a frame lying whole in buf;
 * when n is more, a frame lying whole in buf or, with a frame-ready callback, in its scratch buffer. A frame
 * not offered so (buf NULL, or too small) is delivered, ambient or not. A consumed frame does not end the
 * fetch: it goes on within the time left of its deadline; once that has passed it takes only frames already
 * assembled, and after as many more consumed frames as the frame cache holds it returns the frames delivered
 * (0 when none, as at a time-out). A fetch that delivered nothing because its frames were consumed answers a
 * stored error as a fetch begun anew would. Frames the EPC driver makes itself (model ZQE62 at 20 fps or
 * more, one frame into a buf that holds it) are delivered as the camera's are: the frame-ready call, the
 * frame record, the recording; a stop, restart or close that overlaps such a fetch gives -2 with the frame
 * delivered, as the table says.
 * @param dev Open handle.
 * @param n Frames wanted; 0 fails.
 * @param buf Caller's buffer for n frames; NULL: frames go to the callback only. A frame longer than the room
 *     left is cut to it: its first bytes fill the rest of buf, and it still counts, as do the frames after it,
 *     with nothing of them kept. A recording gets only the frames that lie whole in buf.
 * @param len Bytes of buf.
 * @param frame Receives the first delivered frame's description in frame_info (frame_data is NULL), as the
 *     table above says; pass that frame_info to the frame getters. A fetch that delivers no frame zeroes it
 *     (width 0): keep your own copy of the last good description. May be NULL.
 * @return Frames delivered (0 after a timeout, capture goes on); -1 for a NULL or closed device (also one
 *     closed while this fetch waited for another fetch on it to end), n 0, a fetch started inside a
 *     callback of this device's fetch, or one whose wait for another fetch would close a cycle of callbacks;
 *     -2 when capture is not running (not started, or stopped, also by a zelox_cap_stop() or a restart on
 *     another thread that ended this fetch's wait, once the stop has stopped the transport; a stop or restart
 *     on another thread that overlaps the end of this fetch gives -2 even when buf and frame already hold its
 *     frames, which are then not recorded) or the device was closed while
 *     this fetch waited for frames (by a callback, see zelox_cap_set_callback_on_frame_ready(), or by another
 *     thread); so a wait that a close ends never answers 0, and one that a stop ends only when the stop
 *     failed (zelox_cap_stop() false: then as for a capture that ended by itself, below); a negative
 *     ZELOX_ERR_CAP_* code stored before the call, or while it waited for a start or stop on another thread
 *     (then cleared). Such a code comes before -2 once no assembled frame is left: a fetch that waited for a
 *     start that an unplug made fail returns ZELOX_ERR_CAP_UNKNOWN when a transfer of that start stored it
 *     first, else -2. A capture that ended by itself (the end of
 *     a recording replayed without en_fdev_rewind, the time-out or stall limit, a failed transfer, an error
 *     callback that answered false) is not stopped: zelox_cap_is_ongoing() reads false, and once the frames
 *     assembled before the end are delivered and the stored error (without an error callback) is returned,
 *     every fetch returns 0 at once until zelox_cap_stop() (then -2) or zelox_cap_start(). A loop that
 *     fetches while the result is 0 or more never ends. An error stored while this fetch waits (a transfer
 *     that fails then) is not its result: with an error callback the callback gets it in this fetch;
 *     without one this fetch returns 0 (zelox_cap_is_ongoing() already reads false) and the error is the
 *     next fetch's result. So without an error callback end a loop on a negative result, or on the second
 *     0 in a row while zelox_cap_is_ongoing() reads false (the fetch after the first such 0 hands out the
 *     error, if one ended the capture).
 *     After an unplug zelox_cap_stop() fails (false) and the fetches go on returning 0 until the device is
 *     closed (a zelox_cap_start() fails too, and the fetches then return -2): close it, and once the camera is
 *     back open it again by "usb://bus:port" without the address (zelox_dev_open_by_uri(): any address on
 *     that bus and port) or from a new zelox_dev_list(): a camera plugged in again usually comes back at
 *     another address, which its old URI does not open. Only the failure that ended the capture is stored: one
 *     fetch returns ZELOX_ERR_CAP_UNKNOWN before the zeros (with an error callback, the callback gets it
 *     instead when it came while a fetch waited), and neither the transfers still in flight at the unplug nor
 *     the zelox_cap_stop() that fails then store another.
 */
ZELOX_API int zelox_cap_get_frames(zelox_dev_t *dev, uint32_t n, uint8_t *buf, uint32_t len,
                                   zelox_frame_t *frame);

/**
 * Fetches one frame that is already ready, without waiting for frames (it does wait for a fetch running on the
 * device on another thread to end, and for a start or stop running on another thread, as zelox_cap_get_frames()
 * says).
 * @param dev Open handle.
 * @param buf Caller's buffer of at least the frame size; may be NULL.
 * @param len Bytes of buf.
 * @param frame Its frame_info receives the frame's description whenever a frame is delivered, also when a
 *     stop or a close (in the callback or on another thread) began meanwhile; left as it was when no frame is
 *     delivered, also when the driver consumed the one taken (see the table of zelox_cap_get_frames()). May be
 *     NULL.
 * @return 1 when a frame was delivered (also when the callback, or another thread, then closed the device),
 *     0 when none was ready (for a capture that ended by itself, 0 as zelox_cap_get_frames() says); -1, -2 or
 *     a stored error as zelox_cap_get_frames().
 */
ZELOX_API int zelox_cap_get_frame(zelox_dev_t *dev, uint8_t *buf, uint32_t len,
                                  zelox_frame_t *frame);

/**
 * Fetches one frame as zelox_cap_get_frames() does; when capture is stopped, starts it for the fetch (as
 * zelox_cap_start() does) and stops it afterwards. Snapshots that run at once on a stopped device share the
 * capture the first of them started, and the last of them stops it. A snapshot never stops a capture that
 * zelox_cap_start() started, also one that another thread starts while the snapshot runs: that start (a
 * restart of the snapshot's capture) or a zelox_cap_stop() on another thread takes the capture over, and a
 * snapshot whose fetch it overlaps returns false, as such a fetch returns -2. The capture that snapshots start
 * for themselves is not the program's: a snapshot whose stop at its end the camera does not answer still
 * returns true, and the capture then counts as stopped, as on a device never started (the fetches return -2,
 * zelox_cap_config_set() takes effect and a recording waits for the next zelox_cap_start()); the next start,
 * stop, snapshot or close sends the camera the stop again. A capture error stored by that capture (a transfer
 * that failed) is the snapshot's: passed to the error callback while its fetch waits, else only logged, never
 * the result of a later fetch. A snapshot that a zelox_dev_close() on another thread overlaps starts nothing
 * once the close has begun (false).
 * @param dev Open handle.
 * @param buf Caller's buffer of at least the frame size.
 * @param len Bytes of buf.
 * @param frame Receives the frame's description; zeroed as by zelox_cap_get_frames() when none is fetched.
 *     A snapshot that returns false because a stop or restart on another thread overlapped the end of its
 *     fetch may still hold a whole, valid frame in buf and frame (see zelox_cap_get_frames()). May be NULL.
 * @return True when a frame was fetched; false for a closed device, a timeout, a capture error, a fetch that a
 *     stop or restart on another thread overlapped, or at once for a capture that ended by itself (see
 *     zelox_cap_get_frames()).
 */
ZELOX_API bool zelox_cap_snapshot(zelox_dev_t *dev, uint8_t *buf, uint32_t len,
                                  zelox_frame_t *frame);

/**
 * Moves a replayed recording ("file://" device) to another frame. The position counts the frames already
 * read, clamped to 0 .. frame count: after a seek to p the next frame read is recorded frame p + 1 (recorded
 * frame numbers start at 1); a seek to 0 rewinds. zelox_cap_start() rewinds the recording, so a seek made while
 * capture is stopped is undone by the start: seek after it. In sync mode (PARAM_FRAME_RATE 0) frame p + 1 is
 * the next frame delivered; in paced mode the frames assembled before the seek (as many as the frame cache
 * holds) are delivered first.
 * @param dev Open handle of a recording.
 * @param offset Frame offset from origin.
 * @param origin ZQ_SEEK_SET, ZQ_SEEK_CUR or ZQ_SEEK_END; another value keeps the position.
 * @return The new position; -1 for a NULL or closed handle, a device that is not a recording, or a failed
 *     seek.
 */
ZELOX_API int zelox_cap_seek_frame(zelox_dev_t *dev, int offset, int origin);

/**
 * Manual recording: appends one raw frame (and its frame information, when given) to the recording's raw
 * stream while a recording runs with en_save_replay set and en_save_manually 1. The raw stream exists only once
 * the first fetch of the capture (or of the recording, started anew by zelox_cap_config_set()) has delivered
 * its batch: every call before, the frame-ready callback of that first fetch included, returns -9. Save the
 * first frame after that fetch returned, from its buffer.
 * @param dev Open handle.
 * @param data The raw frame.
 * @param len Bytes of data, at most 8 MiB; must equal info->frame_size when info is given.
 * @param info The frame's description, stored before the frame; NULL: the frame is saved without it.
 * @return 0 saved; -22 bad arguments (NULL or closed device, NULL data, len 0, len not info->frame_size, len
 *     above 8 MiB), nothing written; -9 nothing saved: no recording, en_save_replay not set or en_save_manually not 1,
 *     no fetch of the recording delivered frames yet, or the frame could not be written (its information may
 *     then be stored without it).
 */
ZELOX_API int zelox_cap_save_frame(zelox_dev_t *dev, const uint8_t *data, uint32_t len,
                                   zelox_frame_info_t const *info);

/* ---- frame getters, point clouds, colour maps, undistortion ------------ */

/**
 * Raw distance image, u16 millimetres: the phase scaled to the modulation range plus the user offset (and, on
 * IMX cameras, the user scale) when the offset switch is on; no calibration, temperature or system
 * correction, no filters and no HDR merge (with EPC HDR on, the rows of both exposures as they are). Invalid
 * pixels are not 0: EPC cameras write 0xFFDC for a pixel without amplitude in the two-plane and row-pair
 * modes. EPC: a distance plus offset below 0 is 0 and one above 65535 is 65535 (never a value modulo 65536).
 * IMX: the offset (and scale) act on the phase, so the sum wraps into the modulation range, as the OFFSET
 * filter says (499 mm with an offset of -2000 mm at 40 MHz reads 2246). The TI driver has no raw distance
 * (result 0).
 * @param dev Open handle whose driver decodes the frame.
 * @param dst Caller's image of dst_len elements; width x height samples are written. NULL: result 0.
 * @param dst_len Elements of dst (not bytes); at least width x height of the frame.
 * @param src Raw frame as fetched (zelox_cap_get_frames()); NULL: result 0.
 * @param src_len Bytes of src; at least the frame's frame_size.
 * @param info The frame's description, as the fetch returned it (frame->frame_info); NULL: the last frame
 *     fetched on the device.
 * @return Samples written (width x height); 0 (logged) when dst_len is below width x height, src_len below
 *     frame_size, dst or src is NULL or the driver cannot decode the frame; -1 for a NULL or closed device.
 * Thread-safe; runs on the caller's thread (also from a frame-ready callback). Raw distances are never
 * recorded.
 */
ZELOX_API int zelox_frame_get_dist_raw(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *src,
                                       int src_len, zelox_frame_info_t const *info);

/**
 * Distance image in u16 millimetres, with the driver's calibration and filters (0: no valid distance). Every
 * sum the decode stores saturates to 0 .. 65535, never 65536 minus a few millimetres; some wrap into the
 * modulation range first, as the OFFSET filter says. EPC: without a calibration mounted a distance that the
 * offset takes below 0 is 0, no distance; with one, the sum wraps into the range once, and only one still
 * below 0 is 0. IMX: the user offset wraps into the range (499 mm with -2000 mm at 40 MHz reads 2246, the
 * raw distance too); a distance that (dual-frequency, DRNU grade) the 75 mm correction of the lower
 * frequency takes below 0 is 0.
 * @param dev Open handle whose driver decodes the frame.
 * @param dst Caller's image of dst_len elements; width x height samples are written. NULL: result 0.
 * @param dst_len Elements of dst (not bytes); at least width x height of the frame.
 * @param src Raw frame as fetched (zelox_cap_get_frames()); NULL: result 0.
 * @param src_len Bytes of src; at least the frame's frame_size.
 * @param info The frame's description, as the fetch returned it (frame->frame_info); NULL: the last frame
 *     fetched on the device.
 * @return Samples written (width x height); 0 (logged) when dst_len is below width x height, src_len below
 *     frame_size, dst or src is NULL or the driver cannot decode the frame; -1 for a NULL or closed device.
 * Thread-safe; runs on the caller's thread (also from a frame-ready callback). With distance recording on
 * (en_save_dist_u16), the decoded image is also recorded.
 */
ZELOX_API int zelox_frame_get_dist_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *src,
                                       int src_len, zelox_frame_info_t const *info);

/**
 * Distance image in float metres: the u16 millimetres of zelox_frame_get_dist_u16() x 0.001.
 * @param dev Open handle whose driver decodes the frame.
 * @param dst Caller's image of dst_len elements; width x height values are written, and the rest of dst
 *     may be overwritten (the decode uses its second half as scratch). NULL: result 0.
 * @param dst_len Elements of dst (not bytes); at least width x height of the frame.
 * @param src Raw frame as fetched (zelox_cap_get_frames()); NULL: result 0.
 * @param src_len Bytes of src; at least the frame's frame_size.
 * @param info The frame's description, as the fetch returned it (frame->frame_info); NULL: the last frame
 *     fetched on the device.
 * @return Values written (width x height); 0 (logged) when dst_len is below width x height, src_len below
 *     frame_size, dst or src is NULL or the driver cannot decode the frame; -1 for a NULL or closed device.
 * Thread-safe; runs on the caller's thread (also from a frame-ready callback). With distance recording on
 * (en_save_dist_u16), the decoded u16 image is also recorded.
 */
ZELOX_API int zelox_frame_get_dist_f32(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                                       int src_len, zelox_frame_info_t const *info);

/**
 * Distance image in float metres; the same as zelox_frame_get_dist_f32() (its log lines carry that name).
 * @param dev Open handle whose driver decodes the frame.
 * @param dst Caller's image of dst_len elements; width x height values are written, and the rest of dst
 *     may be overwritten (the decode uses its second half as scratch). NULL: result 0.
 * @param dst_len Elements of dst (not bytes); at least width x height of the frame.
 * @param src Raw frame as fetched (zelox_cap_get_frames()); NULL: result 0.
 * @param src_len Bytes of src; at least the frame's frame_size.
 * @param info The frame's description, as the fetch returned it (frame->frame_info); NULL: the last frame
 *     fetched on the device.
 * @return Values written (width x height); 0 (logged) when dst_len is below width x height, src_len below
 *     frame_size, dst or src is NULL or the driver cannot decode the frame; -1 for a NULL or closed device.
 * Thread-safe; runs on the caller's thread (also from a frame-ready callback). With distance recording on
 * (en_save_dist_u16), the decoded u16 image is also recorded.
 */
ZELOX_API int zelox_frame_get_distance(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                                       int src_len, zelox_frame_info_t const *info);

/**
 * Gray (amplitude) image, u16, unscaled.
 * @param dev Open handle whose driver decodes the frame.
 * @param dst Caller's image of dst_len elements; width x height samples are written. NULL: result 0.
 * @param dst_len Elements of dst (not bytes); at least width x height of the frame.
 * @param src Raw frame as fetched (zelox_cap_get_frames()); NULL: result 0.
 * @param src_len Bytes of src; at least the frame's frame_size.
 * @param info The frame's description, as the fetch returned it (frame->frame_info); NULL: the last frame
 *     fetched on the device.
 * @return Samples written (width x height); 0 (logged) when dst_len is below width x height, src_len below
 *     frame_size, dst or src is NULL or the driver cannot decode the frame; -1 for a NULL or closed device.
 * Thread-safe; runs on the caller's thread (also from a frame-ready callback). With gray recording on
 * (en_save_gray_u16), the decoded image is also recorded.
 */
ZELOX_API int zelox_frame_get_gray_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint8_t *src,
                                       int src_len, zelox_frame_info_t const *info);

/**
 * Gray (amplitude) image as float, unscaled (the u16 values of zelox_frame_get_gray_u16()).
 * @param dev Open handle whose driver decodes the frame.
 * @param dst Caller's image of dst_len elements; width x height values are written, and the rest of dst
 *     may be overwritten (the decode uses its second half as scratch). NULL: result 0.
 * @param dst_len Elements of dst (not bytes); at least width x height of the frame.
 * @param src Raw frame as fetched (zelox_cap_get_frames()); NULL: result 0.
 * @param src_len Bytes of src; at least the frame's frame_size.
 * @param info The frame's description, as the fetch returned it (frame->frame_info); NULL: the last frame
 *     fetched on the device.
 * @return Values written (width x height); 0 (logged) when dst_len is below width x height, src_len below
 *     frame_size, dst or src is NULL or the driver cannot decode the frame; -1 for a NULL or closed device.
 * Thread-safe; runs on the caller's thread (also from a frame-ready callback). With gray recording on
 * (en_save_gray_u16), the decoded u16 image is also recorded.
 */
ZELOX_API int zelox_frame_get_gray_f32(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                                       int src_len, zelox_frame_info_t const *info);

/**
 * Gray image as float; the same as zelox_frame_get_gray_f32() (its log lines carry that name).
 * @param dev Open handle whose driver decodes the frame.
 * @param dst Caller's image of dst_len elements; width x height values are written, and the rest of dst
 *     may be overwritten (the decode uses its second half as scratch). NULL: result 0.
 * @param dst_len Elements of dst (not bytes); at least width x height of the frame.
 * @param src Raw frame as fetched (zelox_cap_get_frames()); NULL: result 0.
 * @param src_len Bytes of src; at least the frame's frame_size.
 * @param info The frame's description, as the fetch returned it (frame->frame_info); NULL: the last frame
 *     fetched on the device.
 * @return Values written (width x height); 0 (logged) when dst_len is below width x height, src_len below
 *     frame_size, dst or src is NULL or the driver cannot decode the frame; -1 for a NULL or closed device.
 * Thread-safe; runs on the caller's thread (also from a frame-ready callback). With gray recording on
 * (en_save_gray_u16), the decoded u16 image is also recorded.
 */
ZELOX_API int zelox_frame_get_gray(zelox_dev_t *dev, float *dst, int dst_len, const uint8_t *src,
                                   int src_len, zelox_frame_info_t const *info);

/**
 * Point cloud in metres: x, y, z per pixel, with x = (u - cx) d / fx, y = (v - cy) d / fy and z the depth
 * along the optical axis, sqrt(d^2 - x^2 - y^2) (d itself when the device's en_dist_direct_z is set), plus
 * d x the driver's per-pixel correction when en_3d_calib is set and the driver has a table that fits w x h.
 * Distances of 60 m or more and NaN count as 0 (the point is 0, 0, 0).
 * @param dev Open handle (its lens switches; its driver gives the lens parameters and the correction table).
 * @param dst Caller's buffer of dst_len floats; point (x, y, z) of pixel i at dst[i * 3].
 * @param dst_len Floats of dst; at least w x h x 3.
 * @param dist Distance image in float metres (zelox_frame_get_distance()), w x h values.
 * @param dist_len Values of dist; at least w x h.
 * @param w Image width in pixels.
 * @param h Image height in pixels.
 * @param lens Lens parameters (cx, cy, fx, fy in pixels; the distortion coefficients are not read); NULL:
 *     the driver's for w x h.
 * @return Points written (w x h); 0 when refused: without a log line for a NULL or closed device; logged for
 *     NULL dst or dist, w or h not positive or w x h above INT_MAX / 4, dst_len or dist_len too small, no lens
 *     parameters, fx or fy 0, no memory.
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API int zelox_frame_get_pcl(zelox_dev_t *dev, float *dst, int dst_len, const float *dist,
                                  int dist_len, int w, int h, zelox_len_param_t const *lens);

/**
 * Point cloud in metres (as zelox_frame_get_pcl()) with a fourth value per point: the distance as given, or
 * with color the pixel's colour R | G << 8 | B << 16 as a float number, on the process-wide palette over
 * min .. max (as zelox_cmap_dist_f32_to_RGB(); distances at or below min are black, 0).
 * @param dev Open handle (its lens switches; its driver gives the lens parameters and the correction table).
 * @param dst Caller's buffer of dst_len floats; point (x, y, z, value) of pixel i at dst[i * 4].
 * @param dst_len Floats of dst; at least w x h x 4.
 * @param dist Distance image in float metres (zelox_frame_get_distance()), w x h values.
 * @param dist_len Values of dist; at least w x h.
 * @param w Image width in pixels.
 * @param h Image height in pixels.
 * @param color True: the fourth value is the colour, else the distance.
 * @param min Distance in metres mapped to the start of the palette.
 * @param max Distance in metres mapped to its end.
 * @param lens Lens parameters (cx, cy, fx, fy in pixels); NULL: the driver's for w x h.
 * @return Points written (w x h); 0 when refused: without a log line for a NULL or closed device; logged for
 *     NULL dst or dist, w or h not positive or w x h above INT_MAX / 4, dst_len or dist_len too small, no lens
 *     parameters, fx or fy 0, no memory.
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API int zelox_frame_get_pcl_xyzd(zelox_dev_t *dev, float *dst, int dst_len, const float *dist,
                                       int dist_len, int w, int h, bool color, float min, float max,
                                       zelox_len_param_t const *lens);

/**
 * Point cloud in metres (as zelox_frame_get_pcl()) with the gray pixel's colour on the gray palette as a
 * fourth value: R | G << 8 | B << 16 as a float number (the three bytes equal), over 0 .. 2088 - 2 x
 * ir_balance.
 * @param dev Open handle (its lens switches; its driver gives the lens parameters and the correction table).
 * @param dst Caller's buffer of dst_len floats; point (x, y, z, value) of pixel i at dst[i * 4].
 * @param dst_len Floats of dst; at least w x h x 4.
 * @param dist Distance image in float metres (zelox_frame_get_distance()), w x h values.
 * @param dist_len Values of dist; at least w x h.
 * @param gray Gray image (zelox_frame_get_gray()); NULL: every fourth value is 0.
 * @param gray_len Values of gray; pixels at gray_len and beyond get 0.
 * @param w Image width in pixels.
 * @param h Image height in pixels.
 * @param ir_balance -1024 .. 1024 (else refused): the gray range is 0 .. 2088 - 2 x ir_balance.
 * @param lens Lens parameters (cx, cy, fx, fy in pixels); NULL: the driver's for w x h.
 * @return Points written (w x h); 0 when refused: without a log line for a NULL or closed device; logged for
 *     NULL dst or dist, w or h not positive or w x h above INT_MAX / 4, dst_len or dist_len too small,
 *     ir_balance out of range, no lens parameters, fx or fy 0, no memory.
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API int zelox_frame_get_pcl_xyzi(zelox_dev_t *dev, float *dst, int dst_len, const float *dist,
                                       int dist_len, const float *gray, int gray_len, int w, int h,
                                       int16_t ir_balance, zelox_len_param_t const *lens);

/**
 * Selects the palette of the process-wide colour map, used by the colour-picture and xyzd point-cloud calls
 * of every device that pass no palette of their own.
 * @param palette A zelox_cmap_palette_e value.
 * @return True; false (nothing changes) for a value of ZELOX_CMAP_COUNT (64) or more.
 * Thread-safe.
 */
ZELOX_API bool zelox_cmap_palette_set(zelox_cmap_palette_e palette);

/**
 * The palette of the process-wide colour map.
 * @return A zelox_cmap_palette_e value.
 * Thread-safe.
 */
ZELOX_API int zelox_cmap_palette_get(void);

/**
 * Colour picture of a u16 distance image. Samples at or below min are black; samples at or above max take
 * the palette's last colour; with equalisation as without. The samples in between take the colour of their
 * place on min .. max, or with equalisation that of their value equalised as by zq_cmap_histeq_u16() (256
 * bins, exclude set).
 * @param dst Caller's pixel buffer of dst_len bytes. Pixel layouts (bytes of one pixel): RGB R G B, RGBA
 *     R G B FF, BGR B G R, BGRA B G R FF, RGB32 R G B 00, BGR32 B G R 00, ARGB FF R G B, ABGR FF B G R.
 * @param dst_len Bytes of dst.
 * @param src Distance image, src_len samples.
 * @param src_len Samples of src.
 * @param fmt Pixel layout (zelox_cmap_outfmt_e, 0 .. 7); 3 or 4 bytes a pixel.
 * @param min Distance mapped to the start of the palette (the unit of src).
 * @param max Distance mapped to its end.
 * @param cfg Palette for this call only (a value of ZELOX_CMAP_COUNT or more keeps the current one) and
 *     histogram equalisation (histeq_en 1; when its memory cannot be had, the picture is made without);
 *     NULL: the current palette, no equalisation.
 * @return Pixels written: min(src_len, dst_len / pixel bytes), 0 when either length is not positive; -22 for
 *     a NULL dst or src or a format outside 0 .. 7.
 * Thread-safe: the palette of cfg applies to this call only; other threads keep seeing the current palette.
 */
ZELOX_API int zelox_cmap_dist_u16_to_RGB(uint8_t *dst, int dst_len, const uint16_t *src, int src_len,
                                         zelox_cmap_outfmt_e fmt, uint16_t min, uint16_t max,
                                         zelox_cmap_cfg_t const *cfg);

/**
 * Colour picture of a float distance image. Samples at or below min and NaN are black; samples at or above
 * max take the palette's last colour; with equalisation as without. The samples in between take the colour
 * of their place on min .. max, or with equalisation that of their value equalised as by
 * zq_cmap_histeq_f32() (256 bins, exclude set).
 * @param dst Caller's pixel buffer of dst_len bytes, in the layouts of zelox_cmap_dist_u16_to_RGB().
 * @param dst_len Bytes of dst.
 * @param src Distance image, src_len samples.
 * @param src_len Samples of src.
 * @param fmt Pixel layout (zelox_cmap_outfmt_e, 0 .. 7); 3 or 4 bytes a pixel.
 * @param min Distance mapped to the start of the palette (the unit of src).
 * @param max Distance mapped to its end.
 * @param cfg Palette for this call only (a value of ZELOX_CMAP_COUNT or more keeps the current one) and
 *     histogram equalisation (histeq_en 1); NULL: the current palette, no equalisation.
 * @return Pixels written: min(src_len, dst_len / pixel bytes), 0 when either length is not positive; -22 for
 *     a NULL dst or src, a format outside 0 .. 7, or no memory for the equalisation.
 * Thread-safe: the palette of cfg applies to this call only; other threads keep seeing the current palette.
 */
ZELOX_API int zelox_cmap_dist_f32_to_RGB(uint8_t *dst, int dst_len, const float *src, int src_len,
                                         zelox_cmap_outfmt_e fmt, float min, float max,
                                         zelox_cmap_cfg_t const *cfg);

/**
 * 8-bit IR picture of a u16 gray image: byte = min(255, s x 128 / d) (0 for s = 0), with d = mean + 640 -
 * balance, at least 1, where mean is the mean of the samples below 32768 (d = 1 when the mean is not above
 * balance - 640 or no sample is below 32768).
 * @param dst Caller's buffer, one byte per source sample.
 * @param dst_len Bytes of dst; at least src_len.
 * @param src Gray image.
 * @param src_len Samples of src.
 * @param balance Brightness: a larger value gives a brighter picture.
 * @return src_len; 0 when src_len is not positive or dst_len is below src_len (logged); -22 for a NULL dst or
 *     src.
 * Thread-safe.
 */
ZELOX_API int zelox_cmap_gray_u16_to_IR(uint8_t *dst, int dst_len, const uint16_t *src, int src_len,
                                        int balance);

/**
 * 8-bit IR picture of a float gray image, as zelox_cmap_gray_u16_to_IR(); each sample is first truncated
 * toward zero (NaN as 0), and samples at or below 0 give 0.
 * @param dst Caller's buffer, one byte per source sample.
 * @param dst_len Bytes of dst; at least src_len.
 * @param src Gray image.
 * @param src_len Samples of src.
 * @param balance Brightness: a larger value gives a brighter picture.
 * @return src_len; 0 when src_len is not positive or dst_len is below src_len (logged); -22 for a NULL dst or
 *     src.
 * Thread-safe.
 */
ZELOX_API int zelox_cmap_gray_f32_to_IR(uint8_t *dst, int dst_len, const float *src, int src_len,
                                        int balance);

/**
 * Distance (float metres) to depth along the optical axis through the lens, as the z of
 * zelox_frame_get_pcl() (with en_dist_direct_z the distance is taken as depth; the per-pixel correction of
 * en_3d_calib applies either way), then undistortion through the device's map when en_2d_calib is set
 * (output pixels without a source become 0).
 * @param dev Open handle (its lens switches and undistortion map).
 * @param dst Caller's image, dst_len elements (may be src).
 * @param dst_len Elements of dst; at least width x height of info.
 * @param src Source image.
 * @param src_len Elements of src; at least width x height of info.
 * @param info Frame description giving width and height; must not be NULL.
 * @param lens Lens parameters (cx, cy, fx, fy); NULL: the driver's.
 * @return True on success; false without a log line for a NULL or closed device; false (logged) for NULL
 *     dst, src or info, width x height 0 or above INT_MAX / 4, a length below width x height, no lens
 *     parameters, fx or fy 0, or a failed undistortion (no map, or a map of another size).
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API bool zelox_lens_calib_apply_dist_f32(zelox_dev_t *dev, float *dst, int dst_len, const float *src,
                                               int src_len, zelox_frame_info_t const *info,
                                               zelox_len_param_t const *lens);

/**
 * As zelox_lens_calib_apply_dist_f32() for u16 millimetres (the depth is truncated to whole millimetres).
 * @param dev Open handle (its lens switches and undistortion map).
 * @param dst Caller's image, dst_len elements (may be src).
 * @param dst_len Elements of dst; at least width x height of info.
 * @param src Source image.
 * @param src_len Elements of src; at least width x height of info.
 * @param info Frame description giving width and height; must not be NULL.
 * @param lens Lens parameters (cx, cy, fx, fy); NULL: the driver's.
 * @return True on success; false without a log line for a NULL or closed device; false (logged) for NULL
 *     dst, src or info, width x height 0 or above INT_MAX / 4, a length below width x height, no lens
 *     parameters, fx or fy 0, no memory, or a failed undistortion (no map, or a map of another size).
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API bool zelox_lens_calib_apply_dist_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len,
                                               const uint16_t *src, int src_len,
                                               zelox_frame_info_t const *info,
                                               zelox_len_param_t const *lens);

/**
 * Undistorts a float gray image through the device's map when en_2d_calib is set (output pixels without a
 * source become 0), else copies it.
 * @param dev Open handle (its lens switches and undistortion map).
 * @param dst Caller's image, dst_len elements (may be src).
 * @param dst_len Elements of dst; at least width x height of info.
 * @param src Source image.
 * @param src_len Elements of src; at least width x height of info.
 * @param info Frame description giving width and height; must not be NULL.
 * @param lens Not read.
 * @return True on success; false without a log line for a NULL or closed device; false (logged) for NULL
 *     dst, src or info, width x height 0 or above INT_MAX / 4, a length below width x height, or a failed
 *     undistortion (no map, or a map of another size).
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API bool zelox_lens_calib_apply_gray_f32(zelox_dev_t *dev, float *dst, int dst_len, const float *src,
                                               int src_len, zelox_frame_info_t const *info,
                                               zelox_len_param_t const *lens);

/**
 * Undistorts a u16 gray image through the device's map when en_2d_calib is set (output pixels without a
 * source become 0), else copies it.
 * @param dev Open handle (its lens switches and undistortion map).
 * @param dst Caller's image, dst_len elements (may be src).
 * @param dst_len Elements of dst; at least width x height of info.
 * @param src Source image.
 * @param src_len Elements of src; at least width x height of info.
 * @param info Frame description giving width and height; must not be NULL.
 * @param lens Not read.
 * @return True on success; false without a log line for a NULL or closed device; false (logged) for NULL
 *     dst, src or info, width x height 0 or above INT_MAX / 4, a length below width x height, or a failed
 *     undistortion (no map, or a map of another size).
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API bool zelox_lens_calib_apply_gray_u16(zelox_dev_t *dev, uint16_t *dst, int dst_len,
                                               const uint16_t *src, int src_len,
                                               zelox_frame_info_t const *info,
                                               zelox_len_param_t const *lens);

/**
 * General form of the four lens corrections; z_mode chooses the step before the undistortion whatever the
 * device's en_dist_direct_z says.
 * @param dev Open handle (its lens switches and undistortion map).
 * @param dst Caller's image (float * when f32), dst_len elements (may be src).
 * @param dst_len Elements of dst; at least width x height of info.
 * @param src Source image (float * when f32).
 * @param src_len Elements of src; at least width x height of info.
 * @param f32 True: dst and src point to floats (metres), else to u16 millimetres.
 * @param z_mode 0 as gray (no depth step, lens not read); 1 as distance (converted to depth); 2 as distance
 *     that is already depth (only the en_3d_calib correction); other values are refused.
 * @param info Frame description giving width and height; must not be NULL.
 * @param lens Lens parameters (cx, cy, fx, fy); NULL: the driver's.
 * @return True on success; false (logged) for a z_mode outside 0 .. 2, checked before the device; otherwise
 *     false as the four forms, without a log line for a NULL or closed device.
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API bool zelox_lens_calib_apply(zelox_dev_t *dev, uint16_t *dst, int dst_len, const uint16_t *src,
                                      int src_len, bool f32, int z_mode, zelox_frame_info_t const *info,
                                      zelox_len_param_t const *lens);

/* ---- frame files and PLY ------------------------------------------------ */

/**
 * Opens a frame or PLY file as a plain OS descriptor (no stdio stream behind it; close-on-exec). The open
 * never waits; it must find a regular file, or with "w" or "a" without "+" also a character device (the file
 * rule at the top of this header): anything else is refused (-1, logged; errno EINVAL, or ENXIO for a FIFO
 * opened for writing without a reader).
 * @param path File path; NULL: -1.
 * @param mode As fopen(), by its first character: "r" read, "w" write (create, truncate), "a" append
 *     (create); "+" adds the other direction, "x" with "w" fails on an existing file, "b" is ignored. NULL,
 *     empty or another first character: -1. A created file gets mode 0644 less the umask.
 * @return An OS descriptor for the frame-file calls (close it with zelox_file_close()), or -1 (errno set when
 *     the open itself failed).
 */
ZELOX_API int zelox_file_open(const char *path, const char *mode);

/**
 * Closes a descriptor of zelox_file_open() (close(2)).
 * @param fd Descriptor from zelox_file_open().
 * @return 0, or -1 with errno.
 */
ZELOX_API int zelox_file_close(int fd);

/**
 * Appends raw frames: when the next write lands at the start of the file (position 0, or an empty file
 * opened for appending) the header line "ZQ_RAW,U16,w,h,n,name" or "ZQ_RAW,U32,w,h,n,name" first, then the
 * samples, little-endian (U32 widens each u16 sample). Frames appended to a non-empty file follow its first
 * header, which is not checked against w, h, n or fmt. The frame files' saves take no memory of their own
 * (samples are converted through a fixed buffer), whatever the frame's size.
 * @param fd Descriptor from zelox_file_open() (or another OS descriptor), open for writing. It must be able to
 *     seek (a file, a character device that seeks such as /dev/null): a pipe, FIFO, socket or terminal is
 *     refused (false, logged, nothing written), as the header depends on the position.
 * @param fmt ZELOX_FRAME_SAVE_UINT16 or ZELOX_FRAME_SAVE_UINT32.
 * @param raw Samples.
 * @param raw_len Samples in raw; a positive multiple of w x h x n.
 * @param w Width, 1 .. 65535.
 * @param h Height, 1 .. 65535.
 * @param n Images per frame, 1 .. 64; w x h x n at most 2^28.
 * @param name Format name for the header: at most 32 characters, no blank, comma or control character;
 *     NULL: empty. A longer name or one with such a character is refused, not cut.
 * @return True on success; false (logged) for a negative fd or one that cannot seek, NULL raw, a bad length,
 *     size, name or format, or a short write (a full disk, the file size limit: the file may then hold part of
 *     the header or of the samples).
 */
ZELOX_API bool zelox_frame_save_raw(int fd, zelox_frame_save_fmt_t fmt, const uint16_t *raw,
                                    int raw_len, int w, int h, int n, const char *name);

/**
 * Appends whole distance frames (floor(dist_len / (w x h)) of them; the rest of dist is not written): the
 * header line "ZQ_DIST,F32,w,h", "ZQ_DIST,U32,w,h" or "ZQ_DIST,U16,w,h" when the next write lands at the
 * start of the file, then float metres as given, or millimetres: value x 1000 in float, truncated toward zero
 * to a 64-bit integer of which U32 keeps the low 32 bits and U16 the low 16. NaN gives 0; a product of 2^63
 * or more (metres from about 9.2e15), and +inf, saturates and stores all ones (0xFFFFFFFF, 0xFFFF); one of
 * -2^63 or less, and -inf, stores 0; other negative products keep their low bits (-1 mm stores all ones).
 * @param fd Descriptor from zelox_file_open() (or another OS descriptor), open for writing; it must be able
 *     to seek, as for zelox_frame_save_raw().
 * @param fmt ZELOX_FRAME_SAVE_FLOAT32, _UINT32 or _UINT16.
 * @param dist Distances in metres.
 * @param dist_len Values in dist; at least w x h.
 * @param w Width, 1 .. 65535.
 * @param h Height, 1 .. 65535; w x h at most 2^28.
 * @return True on success; false (logged) for a negative fd or one that cannot seek, NULL dist, dist_len
 *     below w x h, a bad size or format, or a short write. It takes no memory of its own.
 */
ZELOX_API bool zelox_frame_save_distance(int fd, zelox_frame_save_fmt_t fmt, const float *dist,
                                         int dist_len, int w, int h);

/**
 * Appends one gray frame: the header line "ZQ_GRAY,U16,w,h" or "ZQ_GRAY,U8,w,h" when the next write lands at
 * the start of the file, then min(gray_len, w x h) values, each truncated toward zero to a 64-bit integer of
 * which the low 16 or 8 bits are stored: NaN gives 0, values of 2^63 or more and +inf store all ones, values
 * of -2^63 or less and -inf store 0. A gray_len below w x h writes a short frame that the loader cannot read
 * back as one frame.
 * @param fd Descriptor from zelox_file_open() (or another OS descriptor), open for writing; it must be able
 *     to seek, as for zelox_frame_save_raw().
 * @param fmt ZELOX_FRAME_SAVE_UINT16 or ZELOX_FRAME_SAVE_UINT8; float and u32 are refused.
 * @param gray Gray values.
 * @param gray_len Values in gray.
 * @param w Width, 1 .. 65535.
 * @param h Height, 1 .. 65535; w x h at most 2^28.
 * @return True on success; false (logged) for a negative fd or one that cannot seek, NULL gray, gray_len not
 *     positive, a bad size or format, or a short write. It takes no memory of its own.
 */
ZELOX_API bool zelox_frame_save_gray(int fd, zelox_frame_save_fmt_t fmt, const float *gray,
                                     int gray_len, int w, int h);

/**
 * Reads the next raw frame (w x h x n samples). At position 0 the header line is read first and kept for the
 * frames after it; at any other position the kept header applies. The header line must be one the saves
 * write: "ZQ_RAW,U32," or "ZQ_RAW,U16,", then w, h and n, and a name after a fourth comma (which may be
 * empty or left out with its comma), ending with its newline within the first 256 bytes of the file. Its
 * numbers are decimal digits only (no sign, blank or other character), each at most INT_MAX, and then within
 * the limits of the save (w and h 1 .. 65535, n 1 .. 64, w x h x n at most 2^28); the name holds no blank,
 * comma or control character, and of a longer one the first 32 characters are kept. Anything else, also
 * a line longer than 256 bytes or one without its newline, is a bad header: no frame is ever read from inside
 * a header line. The kept header is one per process for all raw files, not one per descriptor: reading two raw
 * files alternately, or reading on from the middle of a file whose header another file replaced, reads
 * frames of the wrong size. It is shared by all threads.
 * @param fd Descriptor from zelox_file_open() (or another OS descriptor), open for reading. It must be able to
 *     seek: a pipe, FIFO or socket is refused (0, logged) and its kept header is never used.
 * @param raw Receives the samples (u32 samples keep their low 16 bits).
 * @param raw_len Capacity of raw in samples; a longer frame is cut (the whole frame is still read).
 * @param w Receives the width; may be NULL.
 * @param h Receives the height; may be NULL.
 * @param n Receives the images per frame; may be NULL.
 * @param name Receives the format name on the call that read the header, "" later; may be NULL.
 * @param name_size Bytes of name.
 * @return Samples stored; 0 without a log line at the end of the file and for a negative fd, NULL raw or
 *     raw_len not positive (nothing is read); 0 (logged) for a descriptor that cannot seek, an empty file or a
 *     bad header (a bad one clears the kept header), a short frame, or no memory for the frame. w, h and n are
 *     written only when a frame was read.
 */
ZELOX_API int zelox_frame_load_raw(int fd, uint16_t *raw, int raw_len, int *w, int *h, int *n,
                                   char *name, int name_size);

/**
 * Reads the next distance frame as float metres (U32 and U16 millimetres divided by 1000). The header is
 * read and kept as by zelox_frame_load_raw(): one kept distance header per process, not per descriptor. The
 * header line is "ZQ_DIST,F32,w,h", "ZQ_DIST,U32,w,h" or "ZQ_DIST,U16,w,h" with nothing after h, its numbers
 * and its end within 256 bytes as zelox_frame_load_raw() says (w x h at most 2^28).
 * @param fd Descriptor from zelox_file_open() (or another OS descriptor), open for reading; it must be able to
 *     seek, as for zelox_frame_load_raw().
 * @param dist Receives the values.
 * @param dist_len Capacity of dist in values; a longer frame is cut (the whole frame is still read).
 * @param w Receives the width; may be NULL.
 * @param h Receives the height; may be NULL.
 * @return Values stored; 0 without a log line at the end of the file and for a negative fd, NULL dist or
 *     dist_len not positive (nothing is read); 0 (logged) for a descriptor that cannot seek, an empty file or
 *     a bad header (a bad one clears the kept header), a short frame, or no memory for the frame. w and h are
 *     written only when a frame was read.
 */
ZELOX_API int zelox_frame_load_distance(int fd, float *dist, int dist_len, int *w, int *h);

/**
 * Reads the next gray frame as float (the U8 or U16 values). The header is read and kept as by
 * zelox_frame_load_raw(): one kept gray header per process, not per descriptor. The header line is
 * "ZQ_GRAY,U8,w,h" or "ZQ_GRAY,U16,w,h" with nothing after h, its numbers and its end within 256 bytes as
 * zelox_frame_load_raw() says (w x h at most 2^28).
 * @param fd Descriptor from zelox_file_open() (or another OS descriptor), open for reading; it must be able to
 *     seek, as for zelox_frame_load_raw().
 * @param gray Receives the values.
 * @param gray_len Capacity of gray in values; a longer frame is cut (the whole frame is still read).
 * @param w Receives the width; may be NULL.
 * @param h Receives the height; may be NULL.
 * @return Values stored; 0 without a log line at the end of the file and for a negative fd, NULL gray or
 *     gray_len not positive (nothing is read); 0 (logged) for a descriptor that cannot seek, an empty file or
 *     a bad header (a bad one clears the kept header), a short frame, or no memory for the frame. w and h are
 *     written only when a frame was read.
 */
ZELOX_API int zelox_frame_load_gray(int fd, float *gray, int gray_len, int *w, int *h);

/**
 * Writes a point cloud as a PLY file at the descriptor's position (vertices x, y, z as float32; with XYZD
 * and XYZI also red, green, blue from the fourth value: XYZD its packed R | G << 8 | B << 16, XYZI its low
 * byte in all three). Numbers are written in the C locale. It takes no memory of its own, and needs no
 * seeking: a pipe works.
 * @param fd Descriptor from zelox_file_open() (or another OS descriptor), open for writing.
 * @param pcl Points: 3 floats each (XYZ) or 4 (XYZD, XYZI).
 * @param pcl_len Floats in pcl; a positive multiple of 3 (XYZ) or 4.
 * @param fmt A zelox_pcl_format_e value, 0 .. 2.
 * @param binary True: binary little-endian, false: text.
 * @return True on success; false (logged) for a negative fd, NULL pcl, a bad length or format, or a short
 *     write (the file may then hold part of the cloud).
 */
ZELOX_API bool zelox_frame_save_ply(int fd, const float *pcl, int pcl_len, zelox_pcl_format_e fmt,
                                    bool binary);

/* ---- data download, upload, firmware, binary data ---------------------- */

/**
 * Writes a data image from a file into the camera's flash: reads the whole file, asks the camera for the
 * stored version, then erase (polled while busy, for at most 30 s + 5 s per MiB) and CRC-checked chunks.
 * Runs on the calling thread and blocks it for the whole transfer (seconds); afterwards, firmware (type 0)
 * resets the camera and waits 10 s, calibration data (type 2) and the calibration package (type 3) wait
 * 7 s. During the reset and those waits the library's logging is silenced (zelox_log_cfg(7, 7, 7)); the
 * earlier levels come back before the call returns. The steps are separate exchanges: do not run another
 * transfer or capture on the device meanwhile.
 * @param ll Transport record of an open device; NULL: -1.
 * @param type Image type (zelox_bin_data_type_e, 3 for the calibration package, 0xFF to erase only: the
 *     area is erased for the file's size and nothing is written, but the file must still exist).
 * @param version New version; accepted when above the stored one (or the stored one is above 64999, or type
 *     3).
 * @param value Not used.
 * @param path File holding the image (1 byte .. 100 MiB; a regular file, see the file rule at the top of this
 *     header); NULL: -1.
 * @return 1 on success; -1 on failure (logged): NULL argument, a file that cannot be read or of a wrong size,
 *     no memory, a refused version, or a failed exchange with the camera.
 */
ZELOX_API int zelox_bin_data_write(zelox_ll_dev_t *ll, uint8_t type, uint16_t version, uint32_t value,
                                   const char *path);

/**
 * Reads a stored data image from the camera into a file, in pieces of at most 12 bytes per exchange (slow
 * for large images). Runs on the calling thread and blocks it for the whole transfer.
 * @param ll Transport record of an open device; NULL: -1.
 * @param type Image type.
 * @param path Output file, created or truncated (a regular file, see the file rule at the top of this header);
 *     NULL: -1 (no default name).
 * @return 1 on success (also for an empty image, which leaves an empty file); -1 on failure (logged): NULL
 *     argument, a failed exchange, no valid image (the camera reports size 0xFFFFFFFF), a reported size
 *     above 100 MiB, or a file that cannot be written. A transfer that fails after the file was created
 *     removes it.
 */
ZELOX_API int zelox_bin_data_read(zelox_ll_dev_t *ll, uint8_t type, const char *path);

/**
 * zelox_bin_data_write() on an open handle; a close of the handle waits for it.
 * @param dev Open handle; NULL or closed: -1.
 * @param path File holding the image.
 * @param type Image type (zelox_bin_data_type_e, 3 for the calibration package, 0xFF to erase only; see
 *     zelox_bin_data_write()).
 * @param version New version.
 * @param value Not used.
 * @return 1 on success, -1 on failure (as zelox_bin_data_write()).
 */
ZELOX_API int zelox_data_download(zelox_dev_t *dev, const char *path, uint8_t type, uint16_t version,
                                  uint32_t value);

/**
 * zelox_bin_data_write() on an open handle with a value of 0; a close of the handle waits for it.
 * @param dev Open handle; NULL or closed: -1.
 * @param type Image type (zelox_bin_data_type_e, 3 for the calibration package, 0xFF to erase only; see
 *     zelox_bin_data_write()).
 * @param version New version.
 * @param path File holding the image.
 * @return 1 on success, -1 on failure (as zelox_bin_data_write()).
 */
ZELOX_API int zelox_firmware_upgrade(zelox_dev_t *dev, uint8_t type, uint16_t version, const char *path);

/**
 * zelox_bin_data_read() on an open handle; a close of the handle waits for it.
 * @param dev Open handle; NULL or closed: -1.
 * @param type Image type (zelox_bin_data_type_e).
 * @param path Output file; NULL: -1 (no default name).
 * @return 1 on success, -1 on failure (as zelox_bin_data_read()).
 */
ZELOX_API int zelox_data_upload(zelox_dev_t *dev, uint8_t type, const char *path);

/* ---- raw sub-frames ------------------------------------------------------ */

/**
 * Unpacks a raw frame of format 2 or 37 (four sub-frames, each its metadata then its pixels) into one
 * 16-bit little-endian image: two u16 header words (W, 4h + 12), then per sub-frame its h pixel rows (each
 * sample the 11-bit signed value in bits 14..4 of the camera's big-endian word) and three metadata rows of W
 * samples (the 192 metadata bytes of each chunk, the rest of the row 0). W = w, or 2w for format 37.
 * @param dev Open handle.
 * @param dst Caller's buffer.
 * @param dst_len Bytes of dst; at least 4 + 8 x (h + 3) x W.
 * @param src Raw frame.
 * @param src_len Bytes of src; at least 4 x (meta_size + 2 x W x h).
 * @param info The frame's description (frame_format, width, height, meta_size); must not be NULL.
 * @return Bytes written, 4 + 8 x (h + 3) x W; 0 (logged) when dst is NULL or too small, w or h is 0, W is
 *     below 192, W or 4h + 12 is above 65535, meta_size is below 588, or src is NULL or too small; -1 for a
 *     NULL or closed device, NULL info or another format.
 * Thread-safe; runs on the caller's thread.
 */
ZELOX_API int zelox_get_raw_frames_ex(zelox_dev_t *dev, uint8_t *dst, uint32_t dst_len, const uint8_t *src,
                                      int src_len, zelox_frame_info_t const *info);

/* ---- image algorithms: bilateral, fly-pixel, holes, median ------------- */

/*
 * Recursive bilateral filter state. Built by zq_bpf2d_iir_init for one image
 * size and set of parameters, reused for every frame of that size, released
 * by zq_bpf2d_iir_uninit. Calls on one state must not overlap.
 */
typedef struct zq_bpf2d_iir_t {
    uint32_t width;
    uint32_t height;
    float sigma_spatial;
    float sigma_range;
    float range_min;
    float range_max;
    float *range_table;
    uint32_t range_count;
    float alpha_x;
    float alpha_y;
    uint16_t *dst;
    float *work_val;
    float *work_fac;
    float *fwd_val;
    float *fwd_fac;
    float *bwd_val;
    float *bwd_fac;
    float *weights;
} zq_bpf2d_iir_t;

/**
 * Builds a recursive bilateral filter state for w x h images. Two neighbours are mixed with the range
 * weight exp(-(d - lo) / ((hi - lo + 1) x sigma_range)), where lo and hi are the two range bounds in order
 * and d is the neighbours' difference clamped into lo .. min(hi, lo + 4095); when hi - lo < 4096,
 * neighbours that differ by hi or more get weight 0 (are not mixed).
 * @param bpf State. It is cleared first without releasing anything: pass an all-zero or released state (a
 *     built one leaks its buffers). NULL: 0.
 * @param w Image width, 1 .. 40960.
 * @param h Image height, 1 .. 40960.
 * @param sigma_spatial Spatial smoothing as a fraction of the image size (the horizontal pass smooths over
 *     about sigma_spatial x w pixels, the vertical over sigma_spatial x h); at least 0, finite, and not so
 *     large that the recursion stops decaying.
 * @param sigma_range Range smoothing as a fraction of the range hi - lo + 1; above 0 and finite.
 * @param range_a One bound of the difference range of the weights.
 * @param range_b The other bound (either order).
 * @return 1 on success; 0 (logged, except for NULL bpf) for a bad size or sigma or no memory; the state then
 *     holds no buffers.
 */
ZELOX_API int zq_bpf2d_iir_init(zq_bpf2d_iir_t *bpf, uint32_t w, uint32_t h, float sigma_spatial,
                                float sigma_range, uint16_t range_a, uint16_t range_b);

/**
 * Filters a u16 image with a built state. Each output pixel is a weighted mean of source pixels rounded to
 * the nearest integer (ties to even): a pixel none of whose four neighbours has a weight above 0 keeps its
 * value, a constant image stays constant, and every output lies within the smallest and largest source
 * value.
 * @param bpf State from zq_bpf2d_iir_init(); calls on one state must not overlap.
 * @param dst Receives w x h samples.
 * @param src w x h samples, not modified.
 * @param w Must equal the state's width.
 * @param h Must equal the state's height.
 * @return w when the filter ran; -1 (logged) when refused: NULL bpf, dst or src, a size that is not the
 *     state's, or a state without buffers (dst untouched).
 */
ZELOX_API int zq_bpf2d_iir(zq_bpf2d_iir_t *bpf, uint16_t *dst, const uint16_t *src, int w, int h);

/**
 * Releases a filter state's buffers (the state can then be built again); its size and parameters stay.
 * @param bpf State; NULL does nothing.
 */
ZELOX_API void zq_bpf2d_iir_uninit(zq_bpf2d_iir_t *bpf);

/**
 * Flying-pixel removal over 3 x 3 neighbours (borders replicated): a pixel v on a steep step relative to its
 * own distance becomes 0; it is kept when p x v^2 / 1024 >= (gx^2 + gy^2) / 4, gx and gy its Sobel
 * gradients. The test is exact for every distance and factor (64-bit products, divisions truncating toward
 * zero): a flat image is kept whole for any p >= 0, and a larger p keeps every pixel a smaller one keeps.
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @param p Threshold factor (larger keeps more).
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_flypix_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int p);

/**
 * Flying-pixel removal over 5 x 5 neighbours (borders replicated): v is kept when (p x v^2) >> 8 >= (gx^2 +
 * gy^2) >> 2, gx and gy the differences of the two outer column pairs and row pairs of the window. The test
 * is exact for every distance and factor (64-bit products; the shifts round toward minus infinity): a flat
 * image is kept whole for any p >= 0, and a larger p keeps every pixel a smaller one keeps. Does nothing,
 * silently, when w or h is below 2 or a pointer is NULL.
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @param p Threshold factor (larger keeps more).
 */
ZELOX_API void zq_flypix_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int p);

/**
 * Hole filling over 3 x 3 (borders replicated): a pixel <= 0 as int16 (0 or 0x8000 and above) takes its
 * largest neighbour (as int16), which may itself be a hole. Distances of 32768 mm and more (EPC frequencies below
 * about 4.57 MHz) are holes here; the drivers' own hole filling (zelox_filter_enable()) fills only distance 0.
 * @param dst Receives w x h samples (caller-owned).
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @param in_place Non-zero: src is copied into dst first and neighbours are read from dst, so fills spread
 *     right and down (src may then be dst); 0: neighbours are read from src (dst must not be src).
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h, int in_place);

/**
 * Hole filling over 5 x 5, as zq_fhole_u16_k3().
 * @param dst Receives w x h samples (caller-owned).
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @param in_place Non-zero: src is copied into dst first and neighbours are read from dst, so fills spread
 *     right and down (src may then be dst); 0: neighbours are read from src (dst must not be src).
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h, int in_place);

/**
 * Hole filling by nearest valid pixel: every hole (a pixel <= 0 as int16: 0 or 0x8000 and above) takes the
 * value of a valid pixel at the least chessboard distance, max(|row difference|, |column difference|), so
 * that all 8 neighbours lie at distance 1; valid pixels are kept. The distances come from a distance
 * transform over 8 neighbours in two scans: forward (rows from the top, each from the left; neighbours
 * above-left, above, above-right, left), then backward (from the last pixel; neighbours below-right,
 * below, below-left, right), a pixel taking a neighbour's valid pixel only when that one is strictly
 * nearer than the one it holds, which decides between equally near valid pixels. An image without a valid
 * pixel is copied unchanged. src may be dst. Does nothing when refused: w or h below 2, above 65536 or
 * w x h above 2^28 (logged), a NULL pointer (silent). Ends the process (zq_die_nomem, exit code -3) when its
 * work buffer (4 bytes a pixel) cannot be allocated.
 * @param dst Receives w x h samples (caller-owned).
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 */
ZELOX_API void zq_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int w, int h);

/**
 * Exact 3 x 3 median (window clamped at the borders, unsigned compare).
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h);

/**
 * Exact 5 x 5 median (window clamped at the borders, unsigned compare).
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int w, int h);

/**
 * Exact k x k median (window clamped at the borders, unsigned compare). Kernels 3 and 5 run
 * zq_median2d_u16_k3() and zq_median2d_u16_k5() and have only their limits (w and h at least 2, no upper
 * bound). Any other kernel must be odd with 3 <= k < 2w and k < 2h, w and h at most 65536 and w x h at most
 * 2^28; it ends the process (zq_die_nomem, exit code -3) when its work memory cannot be allocated. Does
 * nothing when refused: a kernel or size outside these limits (logged), a NULL pointer (silent).
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @param kernel Window size k.
 */
ZELOX_API void zq_median2d_u16(uint16_t *dst, const uint16_t *src, int w, int h, int kernel);

/* ---- image algorithms: smoothing (zq_gauss2d_*, zq_box2d_*, zqalgo_*) -- */

/**
 * 3 x 3 Gaussian (1 2 1) smoothing, borders replicated: the weighted sum / 16, truncated.
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_gauss2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h);

/**
 * Mean of the eight neighbours (the centre is not counted), truncated; borders replicated.
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_box2d_u16_k3(uint16_t *dst, const uint16_t *src, int w, int h);

/**
 * Mean of the eight neighbours of u32 samples (the centre is not counted; the sum wraps at 2^32),
 * truncated; borders replicated.
 * @param dst Receives w x h samples (caller-owned); not src.
 * @param src w x h samples, row-major.
 * @param w Width in pixels; at least 2.
 * @param h Height in pixels; at least 2.
 * @return 0 when it ran; -1 when refused (w or h below 2: logged; NULL pointer: silent), dst untouched.
 */
ZELOX_API int zq_box2d_u32_k3(uint32_t *dst, const uint32_t *src, int w, int h);

/**
 * Recursive (Young - van Vliet) Gaussian smoothing of a float image; dst may be src. Does nothing when
 * refused: w or h below 1 or above 65536 or w x h above 2^28, or a sigma of +infinity (logged), a NULL
 * pointer (silent). Ends the process (zq_die_nomem, exit code -3) when its work buffer cannot be allocated.
 * The recursion runs in single precision on the steps between neighbouring results: a constant image (of a
 * finite value) comes back unchanged at every sigma. On a 640 x 480 image whose largest absolute value M lies
 * between 1e-20 and 1e38, each result differs from the same recursion's in double precision by at most
 * 2 x 10^-3 of the image's range of values plus 5 x 10^-5 of M, whatever the sigma; so by at most 0.5 % of M.
 * The first term is the coefficients' rounding to single precision (measured: up to 1.0 x 10^-3 of the range,
 * at sigma 300 to 1100 on images whose first column differs from the rest); the second is the results'
 * rounding at M's size (measured: up to 2.3 x 10^-5 of M, some 190 steps of single precision). Where the
 * values are large beside their range the second dominates: 8192 plus noise in [0, 1] comes out up to 0.18
 * off. Beyond 1e38 no bound holds: on an image with values of both signs above FLT_MAX / 2 the steps
 * overflow and the results are NaN.
 * @param dst Receives w x h samples (caller-owned).
 * @param src w x h samples, row-major.
 * @param w Width in pixels, 1 .. 65536.
 * @param h Height in pixels, 1 .. 65536.
 * @param sigma Standard deviation in pixels, up to FLT_MAX; below 0.5 (-infinity too) and NaN give what 0.5
 *     gives; +infinity is refused.
 */
ZELOX_API void zq_gauss2d_iir_f32(float *dst, const float *src, int w, int h, float sigma);

/**
 * Recursive Gaussian smoothing of a u16 image (in float, results truncated back to u16 and saturated to
 * 0 .. 65535), as zq_gauss2d_iir_f32(); dst may be src. Does nothing when refused, as zq_gauss2d_iir_f32().
 * A constant image comes back unchanged at every sigma (see zq_gauss2d_iir_f32()); a result past 65535 would
 * be 65535, never its low 16 bits. Each result differs from the same recursion's in double precision,
 * truncated and saturated alike, by at most 1 more than zq_gauss2d_iir_f32() allows for the image: on a
 * 640 x 480 image, 1 + 2 x 10^-3 of the range of values + 5 x 10^-5 of the largest value, at most 135
 * (measured: up to 66 on an image of 0 and 65535 at sigma 560, 3 on a depth image, 1 on values 60000 +- 20).
 * @param dst Receives w x h samples (caller-owned).
 * @param src w x h samples, row-major.
 * @param w Width in pixels, 1 .. 65536.
 * @param h Height in pixels, 1 .. 65536.
 * @param sigma Standard deviation in pixels, as zq_gauss2d_iir_f32() takes it (+infinity refused).
 */
ZELOX_API void zq_gauss2d_iir_u16(uint16_t *dst, const uint16_t *src, int w, int h, float sigma);

/**
 * zq_gauss2d_iir_f32() with each image given as rows and columns (for the Python module); does nothing
 * (logged) when the two sizes differ, else as zq_gauss2d_iir_f32() with w = cols and h = rows.
 * @param dst Receives dst_rows x dst_cols samples.
 * @param dst_rows Rows of dst.
 * @param dst_cols Columns of dst.
 * @param src Source, src_rows x src_cols samples.
 * @param src_rows Rows of src.
 * @param src_cols Columns of src.
 * @param sigma Standard deviation in pixels, as zq_gauss2d_iir_f32() takes it (+infinity refused).
 */
ZELOX_API void zqalgo_gauss2d_iir_f32(float *dst, int dst_rows, int dst_cols, const float *src,
                                      int src_rows, int src_cols, float sigma);

/**
 * zq_gauss2d_iir_u16() with each image given as rows and columns (for the Python module); does nothing
 * (logged) when the two sizes differ, else as zq_gauss2d_iir_u16() with w = cols and h = rows.
 * @param dst Receives dst_rows x dst_cols samples.
 * @param dst_rows Rows of dst.
 * @param dst_cols Columns of dst.
 * @param src Source, src_rows x src_cols samples.
 * @param src_rows Rows of src.
 * @param src_cols Columns of src.
 * @param sigma Standard deviation in pixels, as zq_gauss2d_iir_f32() takes it (+infinity refused).
 */
ZELOX_API void zqalgo_gauss2d_iir_u16(uint16_t *dst, int dst_rows, int dst_cols, const uint16_t *src,
                                      int src_rows, int src_cols, float sigma);

/* ---- colour maps (zq_cmap_*) -------------------------------------------- */

/* Colour-map object. Start from an all-zero record (static storage or
 * memset) before the first zq_cmap_init; init and uninit may then be called
 * any number of times. */
typedef struct zq_cmap_t {
    uint32_t count;     /* entries of lut */
    float range_min;    /* value range of zq_cmap_get_color */
    float range_max;
    float step;         /* count / range width */
    float scale;        /* 255 / range width */
    uint32_t *lut;      /* built-in ramp (packed 0x00BBGGRR), palette 0 of zq_cmap_get_color */
    int32_t palette;    /* selected zelox_cmap_palette_e */
    void *lock;         /* mutex, created by zq_cmap_init */
} zq_cmap_t;

/**
 * Builds a colour map (releasing an earlier build): a ramp of count entries, its mutex, palette
 * ZELOX_CMAP_EPC and the range 0 .. 4000. When the ramp or the mutex cannot be allocated (logged) the map
 * has no ramp (count 0) or is used without locking.
 * @param cm Map record, all-zero before the first init; NULL does nothing.
 * @param count Entries of the built-in ramp; 0 or less: 30000, above 2^24: 2^24 (both logged as warnings).
 */
ZELOX_API void zq_cmap_init(zq_cmap_t *cm, int count);

/**
 * Releases a colour map's ramp and mutex; range and palette stay. Not while another thread uses the map.
 * @param cm Map; NULL does nothing.
 */
ZELOX_API void zq_cmap_uninit(zq_cmap_t *cm);

/**
 * Sets the value range of zq_cmap_get_color(); bounds given in reverse order are stored swapped, equal
 * bounds leave the range as it was.
 * @param cm Map.
 * @param min Value at the start of the palette.
 * @param max Value at its end.
 * @return The range width in use, |max - min| (1 for equal bounds); 0 for a NULL map.
 * Thread-safe (under the map's mutex).
 */
ZELOX_API float zq_cmap_set_range(zq_cmap_t *cm, float min, float max);

/**
 * Selects the palette.
 * @param cm Map.
 * @param palette A zelox_cmap_palette_e value.
 * @return 1; 0 (nothing changes) for a NULL map or a value of ZELOX_CMAP_COUNT (64) or more.
 * Thread-safe (under the map's mutex).
 */
ZELOX_API int zq_cmap_set_palette(zq_cmap_t *cm, uint32_t palette);

/**
 * The selected palette.
 * @param cm Map.
 * @return A zelox_cmap_palette_e value; 0 for a NULL map.
 * Thread-safe (under the map's mutex).
 */
ZELOX_API int zq_cmap_get_palette(zq_cmap_t *cm);

/**
 * Colours of u16 samples on the map's palette over min .. max (the map's range is not used): samples at or
 * below min are black, samples at or above max take the palette's last colour, with or without
 * equalisation; the samples in between take the colour of their place on min .. max, or with histeq that of
 * their value equalised.
 * @param cm Map (its palette, read once).
 * @param src n samples.
 * @param n Samples; 0 or less: nothing is written.
 * @param r Red of sample i goes to r[i * step].
 * @param g Green, as r.
 * @param b Blue, as r.
 * @param step Element step of r, g and b (3 or 4 for interleaved pixels, 1 for planes); at least 1.
 * @param min Value at the start of the palette.
 * @param max Value at its end.
 * @param histeq Non-zero: equalise the samples first, as zq_cmap_histeq_u16() with 256 bins and exclude set
 *     (when its memory cannot be had, logged and the colours are made without).
 * @return 0, or -22 when cm, src, r, g or b is NULL or step is below 1.
 * Thread-safe.
 */
ZELOX_API int zq_cmap_u16_to_rgb(zq_cmap_t *cm, const uint16_t *src, int n, uint8_t *r, uint8_t *g,
                                 uint8_t *b, int step, uint16_t min, uint16_t max, uint8_t histeq);

/**
 * Colours of float samples on the map's palette over min .. max (the map's range is not used): samples at
 * or below min and NaN are black, samples at or above max take the palette's last colour, with or without
 * equalisation; the samples in between take the colour of their place on min .. max, or with histeq that of
 * their value equalised.
 * @param cm Map (its palette, read once).
 * @param src n samples.
 * @param n Samples; 0 or less: nothing is written.
 * @param r Red of sample i goes to r[i * step].
 * @param g Green, as r.
 * @param b Blue, as r.
 * @param step Element step of r, g and b (3 or 4 for interleaved pixels, 1 for planes); at least 1.
 * @param min Value at the start of the palette.
 * @param max Value at its end.
 * @param histeq Non-zero: equalise the samples first, as zq_cmap_histeq_f32() with 256 bins and exclude set.
 * @return 0, or -22 when cm, src, r, g or b is NULL, step is below 1, or the equalisation has no memory
 *     (logged; nothing written).
 * Thread-safe.
 */
ZELOX_API int zq_cmap_f32_to_rgb(zq_cmap_t *cm, const float *src, int n, uint8_t *r, uint8_t *g,
                                 uint8_t *b, int step, float min, float max, uint8_t histeq);

/**
 * Histogram equalisation of u16 samples into min .. max. Samples equal to min or max always count; samples
 * below min or above max count as min or max, or with exclude are left out and come out as 0. When
 * max <= min nothing is equalised: every output is min, but with exclude 0 for the samples outside
 * min .. max (all of them when max < min).
 * @param dst Receives n samples; may be src.
 * @param src n samples.
 * @param n Samples; 0 or less: nothing is written.
 * @param min Lower bound of the range equalised.
 * @param max Upper bound.
 * @param bins Histogram bins; at least 1.
 * @param exclude Non-zero: samples below min or above max are left out of the histogram and come out as 0.
 * @return 0; -22 for bins below 1 or a NULL dst or src; -12 (logged) when out of memory.
 * Thread-safe.
 */
ZELOX_API int zq_cmap_histeq_u16(uint16_t *dst, const uint16_t *src, int n, uint16_t min,
                                 uint16_t max, int bins, uint8_t exclude);

/**
 * Histogram equalisation of float samples into min .. max. Samples equal to min or max always count;
 * samples below min or above max (infinities too) count as min or max, or with exclude are left out and
 * come out as 0. NaN is left out of the histogram and comes out as NaN, with or without exclude. When
 * max - min is not a finite number above 0 (max <= min, a bound infinite or NaN, a width past the float
 * range) nothing is equalised: every output is min, but NaN stays NaN and with exclude the samples outside
 * min .. max come out as 0.
 * @param dst Receives n samples; may be src.
 * @param src n samples.
 * @param n Samples; 0 or less: nothing is written.
 * @param min Lower bound of the range equalised.
 * @param max Upper bound.
 * @param bins Histogram bins; 1 .. 2^20.
 * @param exclude Non-zero: samples below min or above max are left out of the histogram and come out as 0.
 * @return 0; -22 for bins outside 1 .. 2^20 or a NULL dst or src; -12 (logged) when out of memory.
 * Thread-safe.
 */
ZELOX_API int zq_cmap_histeq_f32(float *dst, const float *src, int n, float min, float max,
                                 int bins, uint8_t exclude);

/**
 * Packed colour 0x00BBGGRR of one value on the map's range and palette (palette 0: the built-in ramp).
 * The marker values 65300, 65400 and 65500 give 0x000000, 0x8000FF and 0xFF0EA9 whatever the range and
 * palette; other values at or below the range's start or above its end give 0.
 * @param cm Map; NULL gives 0 (markers excepted).
 * @param value The value.
 * @return The colour.
 * Thread-safe (under the map's mutex).
 */
ZELOX_API uint32_t zq_cmap_get_color(zq_cmap_t *cm, int value);

/* ---- lens undistortion (zq_calib_len_*) and point clouds ---------------- */

#define ZQ_CALIB_LEN_NO_SRC 0xFFFFFFFFu

/* Undistortion map: for every output pixel the source index, or
 * ZQ_CALIB_LEN_NO_SRC. Start from an all-zero record. */
typedef struct zq_calib_len_map_t {
    uint32_t *map;
    uint32_t count;  /* width * height */
    uint32_t width;
    uint32_t height;
    uint8_t valid;   /* 1 once built, 0 after release or a failed build */
} zq_calib_len_map_t;

/**
 * Builds an undistortion map for the record's width x height (releasing a previous map first). A lens that
 * gives no invertible camera matrix still builds a map, in which no output pixel has a source.
 * @param map Map record, all-zero before the first build; NULL: 0.
 * @param lens Lens parameters in pixels with width and height (the first 8 distortion coefficients at most).
 * @return width x height; 0 (logged) on failure: NULL lens, width x height 0 or above 2^24, no memory (the
 *     map is then released, valid 0).
 * Thread-safe: an undistortion through the same map on another thread sees the old or the new table (they
 *     are swapped under a process-wide lock).
 */
ZELOX_API int zq_calib_len_init_map(zq_calib_len_map_t *map, const zq_calib_len_param_t *lens);

/**
 * Releases a map (valid 0).
 * @param map Map; NULL does nothing.
 */
ZELOX_API void zq_calib_len_uninit_map(zq_calib_len_map_t *map);

/**
 * Rebuilds a map; the same as zq_calib_len_init_map().
 * @param map Map.
 * @param lens Lens parameters.
 * @return As zq_calib_len_init_map().
 */
ZELOX_API int zq_calib_len_update_map(zq_calib_len_map_t *map, const zq_calib_len_param_t *lens);

/**
 * Undistorts a u16 image through a map.
 * @param map A valid map of w x h.
 * @param dst Receives w x h samples; may be src.
 * @param dst_len Elements of dst; at least w x h.
 * @param src Source image, w x h samples.
 * @param w Width; must equal the map's.
 * @param h Height; must equal the map's.
 * @param fill Value of output pixels without a source.
 * @return 1 on success; 0 (logged) for a NULL pointer, a map that is not built, a size that is not the
 *     map's, dst_len below w x h, or no memory (dst = src needs a copy).
 * Thread-safe.
 */
ZELOX_API int zq_calib_len_undistort_u16(const zq_calib_len_map_t *map, uint16_t *dst, int dst_len,
                                         const uint16_t *src, int w, int h, uint16_t fill);

/**
 * Undistorts a float image through a map.
 * @param map A valid map of w x h.
 * @param dst Receives w x h samples; may be src.
 * @param dst_len Elements of dst; at least w x h.
 * @param src Source image, w x h samples.
 * @param w Width; must equal the map's.
 * @param h Height; must equal the map's.
 * @param fill Value of output pixels without a source.
 * @return 1 on success; 0 (logged) for a NULL pointer, a map that is not built, a size that is not the
 *     map's, dst_len below w x h, or no memory (dst = src needs a copy).
 * Thread-safe.
 */
ZELOX_API int zq_calib_len_undistort_f32(const zq_calib_len_map_t *map, float *dst, int dst_len,
                                         const float *src, int w, int h, float fill);

/**
 * Back-projects a float distance image (metres) to points in metres: x = (u - cx) d / fx, y = (v - cy) d /
 * fy, z = sqrt(d^2 - x^2 - y^2) (d with depth_is_z) plus d x zcorr[i]. Distances of 60 m or more and NaN
 * count as 0.
 * @param out Receives w x h points of 1 (z_only), 3, or 4 (extra) floats.
 * @param dist w x h distances (metres).
 * @param zcorr Per-pixel z correction table, w x h, or NULL.
 * @param w Width.
 * @param h Height.
 * @param lens Four floats: cx, cy, fx, fy in pixels.
 * @param extra Fourth value per point (copied as given), or NULL for none.
 * @param z_only Non-zero: only z per point (extra is then not read).
 * @param depth_is_z Non-zero: the distances are already depth along the axis.
 * @return 0 (nothing written when w or h is not positive); -22 when out, dist or lens is NULL or fx or fy
 *     is 0 (nothing written).
 * Thread-safe.
 */
ZELOX_API int zq_pcl_get_xyzd_f32(float *out, const float *dist, const float *zcorr, int w, int h,
                                  const float *lens, const float *extra, uint8_t z_only,
                                  uint8_t depth_is_z);

/**
 * Back-projects a u16 distance image (millimetres, divided by 1000) to points in metres, as
 * zq_pcl_get_xyzd_f32() (60000 mm and more count as 0).
 * @param out Receives w x h points of 1 (z_only), 3, or 4 (extra) floats.
 * @param dist w x h distances (millimetres).
 * @param zcorr Per-pixel z correction table, w x h, or NULL.
 * @param w Width.
 * @param h Height.
 * @param lens Four floats: cx, cy, fx, fy in pixels.
 * @param extra Fourth value per point (copied as given), or NULL for none.
 * @param z_only Non-zero: only z per point (extra is then not read).
 * @param depth_is_z Non-zero: the distances are already depth along the axis.
 * @return 0 (nothing written when w or h is not positive); -22 when out, dist or lens is NULL or fx or fy
 *     is 0 (nothing written).
 * Thread-safe.
 */
ZELOX_API int zq_pcl_get_xyzd_u16(float *out, const uint16_t *dist, const float *zcorr, int w,
                                  int h, const float *lens, const float *extra, uint8_t z_only,
                                  uint8_t depth_is_z);

/* ---- fits and statistics (zq_math_*, zq_mach_*) ------------------------ */

/**
 * Weighted multiple linear least-squares fit y = coef[0] + sum coef[c] * regressor c (normal equations
 * solved by LDLT in double precision; results in single precision). r2 is the coefficient of
 * determination with the weights entering the sums squared (sum w^2 * residual^2) and the plain mean of y;
 * it is NaN or minus infinity when all y are equal. Writes nothing when coef, x or y is NULL, k <= 1 or
 * n < 0; when the matrix work runs out of memory, logs an error and writes NaN coefficients and r2.
 * Reentrant; all arrays are the caller's.
 * @param x The k - 1 regressors one after the other: regressor c of sample j at x[(c - 1) * n + j].
 * @param y n responses.
 * @param w n weights, or NULL.
 * @param n Samples.
 * @param coef Receives k coefficients.
 * @param k Coefficients.
 * @param r2 Receives r2; may be NULL.
 */
ZELOX_API void zq_math_multiple_linear_fit_f32(const float *x, const float *y, const float *w, int n,
                                               float *coef, int k, float *r2);

/**
 * As zq_math_multiple_linear_fit_f32() for u16 samples (same layout, r2, refusals and out-of-memory result).
 * @param x The k - 1 regressors one after the other: regressor c of sample j at x[(c - 1) * n + j].
 * @param y n responses.
 * @param w n weights, or NULL.
 * @param n Samples.
 * @param coef Receives k coefficients.
 * @param k Coefficients.
 * @param r2 Receives r2; may be NULL.
 */
ZELOX_API void zq_math_multiple_linear_fit_u16(const uint16_t *x, const uint16_t *y, const float *w,
                                               int n, float *coef, int k, float *r2);
/**
 * Polynomial least-squares fit of degree k - 1 in the n values x: coef[i] is the factor of x^i (the powers
 * rounded to single precision, the fit in double precision; r2 as zq_math_multiple_linear_fit_f32()).
 * Writes nothing when coef, x or y is NULL, k < 1 or n < 0; NaN results (logged) when out of memory.
 * Reentrant.
 * @param x n values.
 * @param y n responses.
 * @param w n weights, or NULL.
 * @param n Samples.
 * @param coef Receives k coefficients.
 * @param k Coefficients.
 * @param r2 Receives r2; may be NULL.
 */
ZELOX_API void zq_math_polynomial_LSR_u16(const uint16_t *x, const uint16_t *y, const float *w, int n,
                                          float *coef, int k, float *r2);
/**
 * Multiple linear fit (layout and r2 as zq_math_multiple_linear_fit_f32()) that drops, per pass, the
 * max(1, trunc(n * frac)) samples farthest (squared Mahalanobis distance of [regressors | y]) from the mean
 * sample, for at most iterations passes (fewer than 1 count as 1), until r2 >= r2_min or r2 gets worse (the
 * previous pass's fit is then returned). k < 1, n < 2, NULL coef, x or y, or a negative *cnt with idx given
 * print " zq_math_multiple_linear_fit_outlier_remove_f32 parameter error" to standard output and write
 * nothing. Out of memory: logged, NaN coefficients and r2, *cnt 0. Reentrant.
 * @param x The k - 1 regressors one after the other: regressor c of sample j at x[(c - 1) * n + j].
 * @param y n responses.
 * @param w n weights, or NULL.
 * @param n Samples.
 * @param coef Receives k coefficients.
 * @param k Coefficients.
 * @param r2 Receives the accepted fit's r2; may be NULL.
 * @param idx Receives the 0-based indices of the removed samples in removal order, up to the capacity *cnt;
 *     may be NULL. Not written when cnt is NULL.
 * @param cnt In: capacity of idx; out: number of samples removed (also beyond the capacity). May be NULL.
 * @param frac Fraction of samples dropped per pass.
 * @param iterations Most passes.
 * @param r2_min r2 at which passes stop.
 */
ZELOX_API void zq_math_multiple_linear_fit_outlier_remove_f32(const float *x, const float *y,
                                                              const float *w, int n, float *coef, int k,
                                                              float *r2, int32_t *idx, int32_t *cnt,
                                                              float frac, int iterations, float r2_min);
/**
 * Simple regression y = slope * x + intercept of u16 samples. The sums Sx, Sy, Sxx, Sxy are exact integers,
 * and so are D = n Sxx - Sx Sx and the numerators n Sxy - Sx Sy and Sxx Sy - Sxy Sx; each of these three is
 * rounded to single precision, and slope and intercept are the single-precision quotients of the rounded
 * numerator by the rounded D (up to three roundings, so they may differ from the exact quotients rounded
 * once). r2 is 1 - SSres / SStot with every step in single precision: the mean float(Sy) / float(n), the
 * residuals y - (x slope + intercept) (the rounded slope and intercept) and the deviations y - mean, their
 * squares added one by one in sample order into SSres and SStot. n < 1 gives NaN slope, intercept and r2.
 * Writes nothing when slope or intercept is NULL, or (n >= 1) x or y is NULL. Reentrant.
 * @param x n values.
 * @param y n values.
 * @param n Samples.
 * @param slope Receives the slope.
 * @param intercept Receives the intercept.
 * @param r2 Receives r2; may be NULL.
 */
ZELOX_API void zq_math_linear_LSR_u16(const uint16_t *x, const uint16_t *y, int n, float *slope,
                                      float *intercept, float *r2);

/**
 * Simple regression y = slope * x + intercept of float samples: single-precision products summed in double
 * precision. n < 1 gives NaN slope, intercept and r2. Writes nothing when slope or intercept is NULL, or
 * (n >= 1) x or y is NULL. Reentrant.
 * @param x n values.
 * @param y n values.
 * @param n Samples.
 * @param slope Receives the slope.
 * @param intercept Receives the intercept.
 * @param r2 Receives r2; may be NULL.
 */
ZELOX_API void zq_math_linear_LSR_f32(const float *x, const float *y, int n, float *slope,
                                      float *intercept, float *r2);
/**
 * Squared Mahalanobis distance of every sample of [x | y] to the mean sample, with the sample covariance
 * (divisor n - 1); a singular covariance gives non-finite distances. Reentrant.
 * @param x n x d regressors in the layout of zq_math_multiple_linear_fit_f32(): column c of sample j at
 *     x[c * n + j].
 * @param y n values, the last column.
 * @param n Samples.
 * @param d Regressor columns.
 * @param dist Receives n distances.
 * @return 0; -22 (logged) for a NULL x, y or dist, n < 2 or d < 1; -12 (logged) when out of memory.
 */
ZELOX_API int zq_mach_maha_dist_vec2avg_f32(const float *x, const float *y, int n, int d, float *dist);
/**
 * Median of int16 values: the element of rank n / 2 in ascending order (the upper middle value for even n).
 * Reentrant; v is not modified.
 * @param v n values.
 * @param n Count, 0 .. 255.
 * @return That value; 0 for NULL v or n = 0.
 */
ZELOX_API int16_t zq_math_get_median_i16(const int16_t *v, uint8_t n);


/* ---- phase tables ---------------------------------------------------------- */

/**
 * Prints the C source of an arctangent table on standard output: "#define ARCTAN2_LUT_NUM n", then
 * "const uint16_t g_atan2_LUT[ARCTAN2_LUT_NUM]" with entry i = round(atan2(i, n - 1) x 32768 / (2 pi)),
 * 16 a line. The index runs to n - 1 only, so the angle is at most a quarter of pi: the entries rise from 0 to
 * 4096, the last one (n = 20 prints 0, 274, ..., 3955, 4096; n = 1 a single 0).
 * @param n Entries; 0 or less: an empty table.
 * @return The last print's result: 3 (the characters of "};\n"), negative on an output error.
 */
ZELOX_API int zq_math_lut_print_arctan2(int n);

/**
 * Prints the C source of a sine table on standard output: "#define SIN_LUT_NUM n", then
 * "const float g_sin_LUT[SIN_LUT_NUM]" with entry i = sin(2 pi i / n) ("%f"), 16 a line.
 * @param n Entries; 0 or less: an empty table.
 * @return The last print's result: 3 (the characters of "};\n"), negative on an output error.
 */
ZELOX_API int zq_math_lut_print_sinf(int n);

/* ---- calibration and lens files, calibration packages ------------------- */

/* Calibration parameter file: a 1202-byte header, then at most
 * ZELOX_PARAM_MAX_BLKS typed blocks. All file records are packed and
 * little-endian. Version 140 and above is the current form (magic "ZQP1",
 * 5-byte block headers, block size and checksum totals); older files carry
 * the magic 1000 and 42-byte unit headers. */
#define ZELOX_PARAM_MAX_BLKS 99
#define ZELOX_PARAM_VERSION_CURRENT 140
#define ZELOX_PARAM_MAGIC_OLD 1000u

typedef struct zelox_param_t {
    uint8_t version;        /* 0: >= 140 current form */
    uint32_t ts;            /* 1: calibration time stamp */
    uint32_t magic;         /* 5: "ZQP1" (current form) or 1000 */
    uint8_t reserved0[4];   /* 9 */
    uint8_t sub_version;    /* 13 */
    uint8_t reserved1[4];   /* 14 */
    uint16_t cksum;         /* 18: Fletcher-16 of bytes 20..1187 */
    char lens_name[64];     /* 20: NUL-padded, may fill all 64 bytes */
    double cx;              /* 84 */
    double cy;              /* 92 */
    double fx;              /* 100 */
    double fy;              /* 108 */
    double dcoef[5];        /* 116 */
    uint32_t width;         /* 156 */
    uint32_t height;        /* 160 */
    uint8_t reserved2[1024]; /* 164 */
    uint32_t blk_ts;        /* 1188 */
    uint32_t blk_cnt;       /* 1192: at most 99 */
    uint32_t blk_size;      /* 1196: all blocks with their headers, or 0 */
    uint16_t blk_cksum;     /* 1200: Fletcher-16 running over all blocks */
} ZELOX_PACKED zelox_param_t;

/* Block header of the current form; in zelox_param_file_t.blks the size
 * counts the block's own header too. */
typedef struct zelox_param_blk_hdr_t {
    uint8_t type;
    uint32_t size;
} ZELOX_PACKED zelox_param_blk_hdr_t;

/* Unit header of an old-form block (always a DRNU block of type 1). */
typedef struct zelox_param_blk_unit_hdr_t {
    uint8_t type;           /* 0: 1 */
    uint32_t freq;          /* 1 */
    uint8_t reserved0[4];   /* 5 */
    float box_len;          /* 9 */
    uint32_t intg;          /* 13 */
    int16_t t_cal_cb;       /* 17 */
    int16_t t_cal_ib;       /* 19 */
    int8_t nref;            /* 21 */
    uint32_t size;          /* 22: payload bytes after these 42 */
    uint32_t width;         /* 26 */
    uint32_t height;        /* 30 */
    uint32_t scale;         /* 34 */
    uint8_t reserved1[4];   /* 38 */
} ZELOX_PACKED zelox_param_blk_unit_hdr_t;

/* An open parameter file (caller-owned). */
typedef struct zelox_param_file_t {
    FILE *fp;                                        /* positioned after the last block */
    zelox_param_t hdr;
    zelox_param_blk_hdr_t blks[ZELOX_PARAM_MAX_BLKS]; /* type, size with its header */
    uint32_t blk_ofs[ZELOX_PARAM_MAX_BLKS];          /* file offset of each block */
    uint8_t opened;
} zelox_param_file_t;

/* Binary lens record: a type-4 block of a parameter file, or the whole of
 * a binary lens file. In memory one allocation: these 225 bytes, then
 * n_grad gradient values and n_reflect reflection values (f32). */
struct zelox_param_len_bin_t {
    uint8_t blk_type;       /* 0: 4 */
    uint32_t blk_size;      /* 1: 220 + 4 * (n_grad + n_reflect) */
    uint8_t reserved0[64];  /* 5 */
    float cx;               /* 69 */
    float cy;               /* 73 */
    float fx;               /* 77 */
    float fy;               /* 81 */
    float dcoef[16];        /* 85 */
    uint32_t width;         /* 149 */
    uint32_t height;        /* 153 */
    uint8_t n_dcoef;        /* 157 */
    uint8_t reserved1[11];  /* 158 */
    uint32_t n_grad;        /* 169: at most 2 * width * height */
    uint32_t n_reflect;     /* 173: at most 4 * width * height */
    uint8_t reserved2[48];  /* 177 */
    float data[];           /* 225: gradient table, then reflection table */
} ZELOX_PACKED;

/**
 * Opens a calibration parameter file, checks header, checksums and block sizes against the file, and
 * indexes its blocks.
 * @param pf Caller's record, zeroed first (a stream it held is not closed); on success fp stays open until
 *     zelox_param_close(). NULL: false.
 * @param path Path of a regular file (see the file rule at the top of this header: anything else, a FIFO too,
 *     is refused at once); no length limit of its own; NULL: false.
 * @return True on success; false (logged, nothing left open) for a missing, unreadable or malformed file.
 */
ZELOX_API bool zelox_param_open_file(zelox_param_file_t *pf, const char *path);

/**
 * Closes a parameter file (opened becomes 0, fp NULL).
 * @param pf Record; nothing happens for NULL or one not opened.
 */
ZELOX_API void zelox_param_close(zelox_param_file_t *pf);
/**
 * Loads a lens text file: the numbers "cx cy fx fy d0 .. dk width height" separated by white space, read in
 * the C locale; after the four intrinsics at most 16 numbers are read, the last two of them being width and
 * height (each within 0.001 of a whole number, which it is then taken for: 639.9999 and 640.0009 are both 640;
 * 1 .. 8192), so at most 14 distortion coefficients. A number (a token between white space) is read whole up
 * to 512 characters: a longer token makes the file malformed.
 * @param out Receives the lens parameters, only on success; NULL: false.
 * @param path Path of a regular file (see the file rule at the top of this header); NULL: false.
 * @return True on success; false for a missing or unreadable file, too few numbers, a token longer than 512
 *     characters (logged), a bad width or height, or a value that is not finite.
 */
ZELOX_API bool zelox_param_len_load_2d_file(zq_calib_len_param_t *out, const char *path);
/**
 * Reads one binary lens record at the stream's position (a type-4 block after seeking to its blk_ofs, or the
 * start of a binary lens file): width and height at most 8192, n_grad at most 2 x width x height, n_reflect
 * at most 4 x width x height, blk_size matching them, and the tables no longer than what the stream holds.
 * @param fp Open stream, read from its position on; NULL: NULL.
 * @return A new record (free with zelox_param_len_unload()), or NULL for a short or malformed record or no
 *     memory.
 */
ZELOX_API zelox_param_len_bin_t *zelox_param_len_load_bin_fp(FILE *fp);

/**
 * Reads a binary lens file, as zelox_param_len_load_bin_fp() from its start.
 * @param path Path of a regular file (see the file rule at the top of this header); NULL: NULL.
 * @return A new record (free with zelox_param_len_unload()), or NULL (logged at debug level).
 */
ZELOX_API zelox_param_len_bin_t *zelox_param_len_load_bin_file(const char *path);

/**
 * Frees a lens record of zelox_param_len_load_bin_fp() or zelox_param_len_load_bin_file().
 * @param rec Record; NULL is accepted.
 */
ZELOX_API void zelox_param_len_unload(zelox_param_len_bin_t *rec);

/* Calibration package: this header, the parameter file (or a zip archive
 * holding it), then bytes of 0x01 up to a multiple of 153600 bytes. The
 * camera reports the header of the package it stores as PARAM_INFO_CALIB. */
typedef struct zelox_calib_pk_hdr_t {
    uint8_t valid;      /* 0: 1 for a valid package */
    uint8_t compressed; /* 1: 1 when the payload is a zip archive */
    uint32_t version;   /* 2: chip id x 65536 + wafer id */
    uint32_t ts;        /* 6: the parameter file's blk_ts */
    uint32_t fsize;     /* 10: header + payload + padding */
    uint32_t dsize;     /* 14: payload bytes */
} ZELOX_PACKED zelox_calib_pk_hdr_t;

/**
 * Pulls the camera's calibration package (data-upload mode, format-171 frames) into the device's parameter
 * file: stops capture, switches the camera to data-upload mode, captures the package frames (at most 68)
 * into a file beside the parameter file, stops capture, unpacks the package (unzipping a compressed one) and
 * renames the result into place, then switches the camera back to normal mode (one retry). The switch back
 * to normal mode is made whenever the switch into data-upload mode was sent, also when that switch failed
 * (a camera that took the mode may answer it with an error status). On return capture is stopped and the
 * capture configuration is a 4-frame cache without callbacks or recording (unless the program's capture could
 * not be stopped or a close refused those steps, below). A capture the program started (a zelox_cap_start()
 * that worked) is stopped first; when the camera leaves that stop unanswered (it stalls, answers an error
 * status or hangs), the call returns false at once (logged) and sends nothing more: the capture and its
 * configuration (cache, callbacks, recording) stay the program's, as after a failed zelox_cap_stop(), and
 * the camera is not switched. That stop left unanswered on a capture that is not the program's (a device never
 * started, or the capture of a snapshot) does not end the call; when the call then ends before its own
 * capture (the switch into data-upload mode failed), the camera may still stream, the capture counting as
 * stopped (the next start, stop or close sends the stop again). A capture error of the call's own capture (a transfer that fails, the time-out
 * or stall limit) is the call's: it ends the package's transfer (false, unless the package had arrived whole)
 * and is logged, never the result of a later fetch (a device the program never started answers its first
 * fetch -2). The stop after the package is sent once more when the camera leaves it unanswered (it
 * stalls, answers an error status or hangs); when the camera answers neither, the call returns false
 * (logged) and the camera may still stream. That capture was the call's own, not the program's: it counts as
 * stopped, as on a device just opened. The capture is not ongoing, zelox_cap_config_set() takes effect (a
 * recording waits for the next zelox_cap_start()), a zelox_cap_snapshot() starts the capture anew, and the
 * next zelox_cap_start(), zelox_cap_stop() or close sends the camera the stop again. When both attempts at
 * normal mode fail, the call returns false (logged) and the camera may be left in data-upload mode: a
 * capture then brings package frames (format 171) instead of depth frames, also after the device is opened
 * again, until PARAM_DEV_MODE is set to DEV_MODE_NORMAL (zelox_param_batch_set()). As the camera may have taken
 * normal mode all the same, the next zelox_cap_start() reads the camera's settings.
 * Runs on the calling thread, which it blocks while the package streams; it starts, fetches and stops
 * capture itself, so no other thread may capture or fetch on the device meanwhile, and it must not be
 * called from a callback of the device.
 * A zelox_dev_close() on another thread waits for this call (or, past its wait, leaves the handle to it,
 * freed when the call returns); the steps after the close began are refused (the stop, the switch back to
 * normal mode) and the call returns false, which may leave the camera in data-upload mode: open it again and
 * set DEV_MODE_NORMAL as above.
 * @param dev Open handle; NULL: false.
 * @return True when the file was written and every step after the package's transfer ran: the stop and the
 *     switch back to normal mode. False when the program's capture could not be stopped (above, nothing
 *     changed), the switch into data-upload mode fails, the camera reports no
 *     valid package, its firmware cannot stream it, a frame is lost or out of order, or a file step fails: an
 *     earlier file is then untouched. False also when both tries at the stop or both attempts at normal mode
 *     failed, or a close refused them (above): the file is then the camera's when its package had arrived
 *     whole, else untouched.
 */
ZELOX_API bool zelox_param_load_from_dev(zelox_dev_t *dev);
/**
 * Builds the calibration package "vrk_ex_encode_rel_W%03i_C%03i.bin" (wafer id, chip id read from the
 * camera; the header's version is chip id x 65536 + wafer id) in the working directory and, with download,
 * sends it to the camera as data image 3 (zelox_data_download()), then resets the camera.
 * Runs on the calling thread and blocks it for the whole transfer; no other transfer or capture on the
 * device meanwhile, and not from a callback of the device.
 * A zelox_dev_close() on another thread waits for this call (or, past its wait, leaves the handle to it,
 * freed when the call returns); the steps after the close began are refused (the transfer, the reset) and
 * the call returns false. When the package was sent but the reset did not run (a close refused it, or the
 * camera did not acknowledge it), the call returns false and the camera holds the new package without a
 * reset: reset it with zelox_dev_reset() (DEV_RST_DEV), after opening it again when it was closed.
 * @param dev Open handle; NULL: false.
 * @param zip Non-zero: the payload is the parameter file zipped.
 * @param download Non-zero: send the package, then reset the camera (DEV_RST_DEV) and remove the package
 *     file; a failed transfer or reset removes it too. 0: the package file stays.
 * @param src Parameter file (a regular file, see the file rule at the top of this header); NULL: the device's.
 * @return True on success (with download: the package sent and the camera reset); false (logged) when the
 *     chip information cannot be read (also for a closed device), the package cannot be built, the transfer
 *     fails, or the reset did not run (above).
 */
ZELOX_API bool zelox_calib_bin_data_pk_and_download_ex(zelox_dev_t *dev, uint8_t zip, int download,
                                                       const char *src);

#ifdef __cplusplus
}
#endif

#endif /* ZELOX_H */
