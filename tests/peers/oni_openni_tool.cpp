// OpenNI2 side of the recording cross-checks in test_oni.py.
//
//   oni_openni_tool dump FILE OUTDIR
//       plays FILE in manual mode (setSpeed(-1)) and reads, for
//       the depth and the IR sensor, as many frames as the playback reports;
//       writes
//       OUTDIR/depth.bin and OUTDIR/ir.bin and prints one line per sensor.
//   oni_openni_tool rerecord IN OUT
//       plays IN and records its depth and IR streams with OpenNI2's own
//       Recorder (lossy compression allowed, so depth is stored as 16zT).
//       The recorder runs on OpenNI2's threads and may miss frames; the
//       checks compare what it wrote, not how many frames it kept.
//
// The program is linked so that OpenNI2 finds only its file driver: the
// library is loaded through a directory whose OpenNI2/Drivers holds just
// libOniFile (see CMakeLists.txt).
#include <OpenNI.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace openni;

namespace {

int fail(const char *what) {
    fprintf(stderr, "oni_openni_tool: %s: %s\n", what, OpenNI::getExtendedError());
    return 2;
}

struct Sensor {
    SensorType type;
    const char *name;
};
const Sensor kSensors[] = {{SENSOR_DEPTH, "depth"}, {SENSOR_IR, "ir"}};

// One playback session per sensor: a manual-speed playback moves through the
// file once, and a stream that receives a second frame before it is read
// keeps only the newer one, so sensors are not read side by side. Repeat
// stays on: with repeat off, the player thread sometimes crashes at the end
// of the file.
int dump_sensor(const char *file, const char *outdir, const Sensor &sn) {
    Device dev;
    if (dev.open(file) != STATUS_OK) return fail("open");
    PlaybackControl *pc = dev.getPlaybackControl();
    if (!pc || pc->setSpeed(-1.0f) != STATUS_OK) return fail("playback control");
    if (!dev.hasSensor(sn.type)) return fail("sensor missing");
    VideoStream vs;
    if (vs.create(dev, sn.type) != STATUS_OK) return fail("create stream");
    if (vs.start() != STATUS_OK) return fail("start stream");
    const int n = pc->getNumberOfFrames(vs);
    VideoMode mode = vs.getVideoMode();
    std::string path = std::string(outdir) + "/" + sn.name + ".bin";
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) return fail("output");
    std::string sizes, indexes;
    long long bytes = 0;
    int read = 0;
    for (; read < n; ++read) {
        VideoFrameRef fr;
        if (vs.readFrame(&fr) != STATUS_OK) return fail("readFrame");
        fwrite(fr.getData(), 1, static_cast<size_t>(fr.getDataSize()), out);
        bytes += fr.getDataSize();
        sizes += (sizes.empty() ? "" : ",") + std::to_string(fr.getDataSize());
        indexes += (indexes.empty() ? "" : ",") + std::to_string(fr.getFrameIndex());
        mode = fr.getVideoMode();
    }
    fclose(out);
    printf("sensor %s nframes=%d read=%d bytes=%lld fmt=%d w=%d h=%d sizes=%s indexes=%s\n", sn.name, n, read, bytes,
           static_cast<int>(mode.getPixelFormat()), mode.getResolutionX(), mode.getResolutionY(), sizes.c_str(),
           indexes.c_str());
    vs.stop();
    vs.destroy();
    dev.close();
    return 0;
}

// Closing a playback device on which no stream was started stalls for
// seconds (and has crashed), so the caller names the sensors the file has.
int cmd_dump(const char *file, const char *outdir, const char *which) {
    for (const Sensor &sn : kSensors) {
        if (!strstr(which, sn.name)) continue;
        int rc = dump_sensor(file, outdir, sn);
        if (rc) return rc;
    }
    return 0;
}

int cmd_rerecord(const char *in, const char *out) {
    Device dev;
    if (dev.open(in) != STATUS_OK) return fail("open");
    PlaybackControl *pc = dev.getPlaybackControl();
    if (!pc || pc->setSpeed(-1.0f) != STATUS_OK) return fail("setSpeed");
    std::vector<VideoStream *> streams;
    Recorder rec;
    if (rec.create(out) != STATUS_OK) return fail("recorder create");
    for (const Sensor &sn : kSensors) {
        if (!dev.hasSensor(sn.type)) continue;
        auto *vs = new VideoStream;
        if (vs->create(dev, sn.type) != STATUS_OK) return fail("create stream");
        if (rec.attach(*vs, true) != STATUS_OK) return fail("attach");
        streams.push_back(vs);
    }
    if (rec.start() != STATUS_OK) return fail("recorder start");
    usleep(20000);
    for (VideoStream *vs : streams)
        if (vs->start() != STATUS_OK) return fail("start stream");
    std::vector<int> left;
    for (VideoStream *vs : streams) left.push_back(pc->getNumberOfFrames(*vs));
    for (bool more = true; more;) {
        more = false;
        for (size_t i = 0; i < streams.size(); ++i) {
            if (left[i] <= 0) continue;
            VideoFrameRef fr;
            if (streams[i]->readFrame(&fr) != STATUS_OK) return fail("readFrame");
            --left[i];
            more = true;
        }
    }
    usleep(20000);
    rec.stop();
    rec.destroy();
    for (VideoStream *vs : streams) {
        vs->stop();
        vs->destroy();
        delete vs;
    }
    dev.close();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (OpenNI::initialize() != STATUS_OK) return fail("initialize");
    int rc = 2;
    if ((argc == 4 || argc == 5) && !strcmp(argv[1], "dump"))
        rc = cmd_dump(argv[2], argv[3], argc == 5 ? argv[4] : "depth,ir");
    else if (argc == 4 && !strcmp(argv[1], "rerecord"))
        rc = cmd_rerecord(argv[2], argv[3]);
    else
        fprintf(stderr, "usage: dump FILE OUTDIR [depth,ir] | rerecord IN OUT\n");
    OpenNI::shutdown();
    return rc;
}
