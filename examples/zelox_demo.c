/*
 * zelox_demo: the SDK's main job in one short program.
 *
 * With --simulated the camera is a simulated Sony IMX time-of-flight camera
 * looking at a tilted wall (a ramp from 0.5 m to 3.4 m) in its dual-frequency
 * use case (120 and 40 MHz), with its calibration file (per-pixel tables)
 * under the output directory: the distances below are a real decode.
 *
 *   1. list the cameras and open the first one by its URI; show its use cases;
 *   2. capture a few seconds with a frame-ready callback, recording to ONI;
 *   3. reopen the recording as a replay device ("file://...") and capture it;
 *   4. decode distance and gray, write a colour-mapped picture (PPM), a PLY
 *      point cloud and a frame file;
 *   5. print a summary.
 *
 * Usage: zelox_demo [--simulated] [output-directory] [seconds]
 * Exits non-zero on any failure.
 */
#include "zelox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#ifdef ZELOX_DEMO_SIMULATED
/* The simulated camera of the SDK's tests (tests/sim), used when no camera is
 * attached. The program must then run under umockdev-wrapper. */
typedef struct zsim_bed zsim_bed_t;
zsim_bed_t *zsim_bed_create(const char *product, int bus, int port, int address, int speed);
long zsim_set_persona(zsim_bed_t *bed, const char *words);
int zsim_write_imx_calib(zsim_bed_t *bed, const char *prefix);
void zsim_bed_destroy(zsim_bed_t *bed);
#endif

#define MAX_FRAME (4u << 20)

/* What the callbacks see; they run on our own thread, inside the fetch. */
struct stats {
    unsigned frames;
    unsigned dropped;
    int last_error;
    zelox_frame_info_t last_info;
    uint8_t *last_frame; /* copy of the newest frame */
};
static struct stats g_stats;

static void on_frame(zelox_dev_t *dev, zelox_frame_t *frame) {
    (void)dev;
    g_stats.frames++;
    g_stats.last_info = frame->frame_info;
    if (frame->frame_info.frame_size <= MAX_FRAME)
        memcpy(g_stats.last_frame, frame->frame_data, frame->frame_info.frame_size);
}

static bool on_error(zelox_dev_t *dev, int code, void *arg) {
    (void)dev;
    if (code == ZELOX_ERR_CAP_FRAME_DISCARD) {
        g_stats.dropped = (unsigned)(uintptr_t)arg; /* the discard total */
        return true;                                /* keep going */
    }
    g_stats.last_error = code;
    return code != ZELOX_ERR_CAP_EOF; /* end of a recording ends delivery */
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Captures for `seconds` (or until the device stops sending) into the
 * callback, optionally recording to `record`. Returns frames delivered. */
static int capture(zelox_dev_t *dev, double seconds, const char *record) {
    zelox_cap_cfg_t cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.cache_frames_cnt = 10;
    cfg.on_frame_ready = on_frame;
    cfg.on_error = on_error;
    cfg.en_save_replay = record != NULL;
    cfg.fname_replay = (char *)record;
    if (!zelox_cap_config_set(dev, &cfg) || !zelox_cap_start(dev)) {
        fprintf(stderr, "cannot start capture\n");
        return -1;
    }
    g_stats.frames = 0;
    g_stats.dropped = 0;
    g_stats.last_error = 0;
    double t0 = now_s();
    uint8_t *buf = malloc(MAX_FRAME);
    if (!buf) return -1;
    /* A camera may take a while to send its first frame: wait for one (at
     * most half a minute more) before the seconds count out. */
    while (now_s() - t0 < seconds || (g_stats.frames == 0 && now_s() - t0 < seconds + 30.0)) {
        /* One frame at a time into our buffer (what a recording stores);
         * the frame-ready callback sees each one. */
        int r = zelox_cap_get_frames(dev, 1, buf, MAX_FRAME, NULL);
        /* Stopped: an error the callback declined (end of a recording). */
        if (r < 0 || !zelox_cap_is_ongoing(dev)) break;
    }
    free(buf);
    zelox_cap_stop(dev);
    return (int)g_stats.frames;
}

static int write_ppm(const char *path, const uint8_t *rgb, int w, int h) {
    FILE *f = fopen(path, "wb");
    if (!f) return 0;
    fprintf(f, "P6\n%d %d\n255\n", w, h);
    size_t n = fwrite(rgb, 3, (size_t)w * h, f);
    return fclose(f) == 0 && n == (size_t)w * h;
}

int main(int argc, char **argv) {
    const char *outdir = "zelox_demo_out";
    double seconds = 3.0;
    int simulated = 0;
    int argi = 1;
    if (argi < argc && strcmp(argv[argi], "--simulated") == 0) {
        simulated = 1;
        argi++;
    }
    if (argi < argc) outdir = argv[argi++];
    if (argi < argc) seconds = atof(argv[argi++]);
    mkdir(outdir, 0755);

    char path[1024], rec[1024], log[1024];
    snprintf(rec, sizeof(rec), "%s/capture.oni", outdir);
    snprintf(log, sizeof(log), "%s/zelox.log", outdir);
    g_stats.last_frame = malloc(MAX_FRAME);
    if (!g_stats.last_frame) return 1;

    snprintf(path, sizeof(path), "%s/", outdir);
#ifdef ZELOX_DEMO_SIMULATED
    zsim_bed_t *bed = NULL;
    if (simulated) {
        /* examples/zelox_demo.py plugs in the same camera: change both together. */
        bed = zsim_bed_create("ZELOX-ZQS30-A", 1, 3, 5, 4 /* super speed */);
        if (!bed) {
            fprintf(stderr, "cannot start the simulated camera (run under umockdev-wrapper)\n");
            return 1;
        }
        /* An IMX camera in its dual-frequency use case in front of a tilted
         * wall, with a per-pixel offset of its own that its calibration file
         * takes away. */
        if (zsim_set_persona(bed, "family=imx model=ZQS30 f0=120000000 f1=40000000 format=17 intg=600 "
                                  "tcb=400 tib=350 scene=ramp near=500 far=3400 pattern=1") < 0 ||
            zsim_write_imx_calib(bed, path) != 0) {
            fprintf(stderr, "cannot set up the simulated camera\n");
            return 1;
        }
    }
#else
    if (simulated) {
        fprintf(stderr, "this build has no simulated camera\n");
        return 1;
    }
#endif

    zelox_init(log);
    zelox_path_set(path); /* calibration and lens files live here */

    /* 1. List and open by URI. */
    zelox_dev_t list[8];
    int n = zelox_dev_list(list, 8);
    printf("cameras found: %d\n", n);
    char uri[256] = "";
    for (int i = 0; i < n; i++) {
        char u[256];
        zelox_dev_get_uri(&list[i], u, sizeof(u));
        printf("  %s  %s %s\n", u, list[i].if_info.info.usb.vendor, list[i].if_info.info.usb.product);
        if (i == 0) snprintf(uri, sizeof(uri), "%s", u);
    }
    if (n <= 0) {
        fprintf(stderr, "no camera\n");
        return 1;
    }
    zelox_dev_t *dev = zelox_dev_open_by_uri(uri);
    if (!dev) {
        fprintf(stderr, "cannot open %s\n", uri);
        return 1;
    }
    zelox_dev_info_t info;
    zelox_dev_get_info(dev, &info);
    char product[40], serial[40], chip[20];
    snprintf(product, sizeof(product), "%s", dev->product);
    snprintf(serial, sizeof(serial), "%s", dev->serial);
    snprintf(chip, sizeof(chip), "%.16s", info.chip.name);
    zelox_use_case_info_t cases[3];
    int ncases = zelox_use_case_list(dev, cases, 3);
    for (int i = 0; i < ncases; i++)
        printf("  use case %d: %-22s %s\n", cases[i].uid, cases[i].name ? cases[i].name : "",
               cases[i].is_calibrated ? "calibrated" : "not calibrated");

    /* 30 frames per second. */
    zelox_param_item_t fps;
    memset(&fps, 0, sizeof(fps));
    fps.param_id = PARAM_FRAME_RATE;
    fps.param_val_len = 4;
    fps.param_val.frame_rate.fps = 30;
    zelox_param_batch_set(dev, &fps, 1);

    /* 2. Capture live, recording to ONI. */
    double t0 = now_s();
    int live = capture(dev, seconds, rec);
    double live_s = now_s() - t0;
    unsigned dropped = g_stats.dropped;
    zelox_dev_close(dev);
    if (live <= 0) {
        fprintf(stderr, "no frames captured\n");
        return 1;
    }

    /* 3. Replay the recording as a device. */
    char furi[1100];
    snprintf(furi, sizeof(furi), "file://%s", rec);
    zelox_dev_t *fdev = zelox_dev_open_by_uri(furi);
    if (!fdev) {
        fprintf(stderr, "cannot open the recording %s\n", furi);
        return 1;
    }
    int replayed = capture(fdev, seconds + 10.0, NULL);
    if (replayed <= 0) {
        fprintf(stderr, "no frames replayed\n");
        return 1;
    }

    /* 4. Decode the newest replayed frame and save what it shows. */
    const zelox_frame_info_t *fi = &g_stats.last_info;
    int w = (int)fi->width, h = (int)fi->height, px = w * h;
    float *dist = malloc(sizeof(float) * px);
    float *gray = malloc(sizeof(float) * px);
    float *pcl = malloc(sizeof(float) * 4 * px);
    uint8_t *rgb = malloc(3 * (size_t)px);
    if (!dist || !gray || !pcl || !rgb) return 1;
    if (zelox_frame_get_distance(fdev, dist, px, g_stats.last_frame, (int)fi->frame_size, fi) != px ||
        zelox_frame_get_gray(fdev, gray, px, g_stats.last_frame, (int)fi->frame_size, fi) != px) {
        fprintf(stderr, "cannot decode the frame\n");
        return 1;
    }
    float dmin = 1e9f, dmax = 0.0f;
    for (int i = 0; i < px; i++) {
        if (dist[i] > 0.0f && dist[i] < dmin) dmin = dist[i];
        if (dist[i] > dmax) dmax = dist[i];
    }
    zelox_cmap_cfg_t cm = {ZELOX_CMAP_JET, 0};
    int ok = zelox_cmap_dist_f32_to_RGB(rgb, 3 * px, dist, px, ZELOX_CMAP_OUTFMT_RGB, dmin, dmax, &cm) == px;
    snprintf(path, sizeof(path), "%s/distance.ppm", outdir);
    ok = ok && write_ppm(path, rgb, w, h);

    /* Intrinsics: the camera's own when its driver has them; otherwise a
     * pinhole lens with a 77 degree field. */
    zelox_len_param_t lens;
    memset(&lens, 0, sizeof(lens));
    if (!zelox_lens_param_get(fdev, &lens, 0)) {
        lens.cx = (w - 1) / 2.0f;
        lens.cy = (h - 1) / 2.0f;
        lens.fx = lens.fy = 0.625f * w;
    }
    int points = zelox_frame_get_pcl_xyzd(fdev, pcl, 4 * px, dist, px, w, h, true, dmin, dmax, &lens);
    snprintf(path, sizeof(path), "%s/cloud.ply", outdir);
    int fd = zelox_file_open(path, "wb");
    ok = ok && points == px && zelox_frame_save_ply(fd, pcl, 4 * px, ZELOX_PCL_FORMAT_XYZD, true);
    zelox_file_close(fd);

    snprintf(path, sizeof(path), "%s/frame_distance.bin", outdir);
    fd = zelox_file_open(path, "wb");
    ok = ok && zelox_frame_save_distance(fd, ZELOX_FRAME_SAVE_FLOAT32, dist, px, w, h);
    zelox_file_close(fd);
    zelox_dev_close(fdev);
    zelox_uninit();

    /* 5. Summary. */
    printf("device:          %s (serial %s, driver \"%s\") at %s\n", product, serial, chip, uri);
    printf("frames captured: %d in %.2f s (%.1f fps), dropped %u\n", live, live_s, live / live_s, dropped);
    printf("frames replayed: %d from %s\n", replayed, rec);
    printf("frame %dx%d:     distance %.3f..%.3f m, centre %.3f m, centre gray %.0f\n", w, h, dmin, dmax,
           dist[(h / 2) * w + w / 2], gray[(h / 2) * w + w / 2]);
    printf("files:           %s/{capture.oni, distance.ppm, cloud.ply, frame_distance.bin, zelox.log}\n", outdir);
#ifdef ZELOX_DEMO_SIMULATED
    if (bed) zsim_bed_destroy(bed);
#endif
    free(dist);
    free(gray);
    free(pcl);
    free(rgb);
    free(g_stats.last_frame);
    if (!ok) {
        fprintf(stderr, "writing the output files failed\n");
        return 1;
    }
    return 0;
}
