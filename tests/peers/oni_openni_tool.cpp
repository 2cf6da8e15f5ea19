// OpenNI2 side of the recording cross-checks in test_oni.py.
//
//   oni_openni_tool dump FILE OUTDIR
//       plays FILE in manual mode (setSpeed(-1)) and reads, for the depth and
//       the IR sensor, as many frames as the playback reports; writes
//       OUTDIR/depth.bin and OUTDIR/ir.bin and prints one line per sensor.
//   oni_openni_tool rerecord IN OUT
//       plays IN and records its depth and IR streams with OpenNI2's own
//       Recorder (lossy compression allowed, so depth is stored as 16zT).
//
// The program is linked so that OpenNI2 finds only its file driver: the
// library is loaded through a directory whose OpenNI2/Drivers holds just
// libOniFile (see CMakeLists.txt).
#include <OpenNI.h>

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

struct Dump {
    const Sensor *sensor;
    VideoStream stream;
    FILE *out = nullptr;
    int nframes = 0;
    int read = 0;
    long long bytes = 0;
    std::string sizes, indexes;
    VideoMode mode;
};

// All streams are started before the first read: a manual-speed playback
// moves through the file once, so a stream started later would find the
// frames it needs already passed.
int cmd_dump(const char *file, const char *outdir) {
    Device dev;
    if (dev.open(file) != STATUS_OK) return fail("open");
    PlaybackControl *pc = dev.getPlaybackControl();
    if (!pc || pc->setSpeed(-1.0f) != STATUS_OK) return fail("setSpeed");
    std::vector<Dump> dumps(sizeof kSensors / sizeof kSensors[0]);
    size_t k = 0;
    for (const Sensor &sn : kSensors) {
        Dump &d = dumps[k++];
        d.sensor = &sn;
        if (!dev.hasSensor(sn.type)) continue;
        if (d.stream.create(dev, sn.type) != STATUS_OK) return fail("create stream");
        if (d.stream.start() != STATUS_OK) return fail("start stream");
        d.nframes = pc->getNumberOfFrames(d.stream);
        d.mode = d.stream.getVideoMode();
        std::string path = std::string(outdir) + "/" + sn.name + ".bin";
        d.out = fopen(path.c_str(), "wb");
        if (!d.out) return fail("output");
    }
    for (bool more = true; more;) {
        more = false;
        for (Dump &d : dumps) {
            if (!d.out || d.read >= d.nframes) continue;
            VideoFrameRef fr;
            if (d.stream.readFrame(&fr) != STATUS_OK) return fail("readFrame");
            fwrite(fr.getData(), 1, static_cast<size_t>(fr.getDataSize()), d.out);
            d.bytes += fr.getDataSize();
            ++d.read;
            d.sizes += (d.sizes.empty() ? "" : ",") + std::to_string(fr.getDataSize());
            d.indexes += (d.indexes.empty() ? "" : ",") + std::to_string(fr.getFrameIndex());
            d.mode = fr.getVideoMode();
            more = true;
        }
    }
    for (Dump &d : dumps) {
        if (!d.out) {
            printf("sensor %s absent\n", d.sensor->name);
            continue;
        }
        fclose(d.out);
        printf("sensor %s nframes=%d read=%d bytes=%lld fmt=%d w=%d h=%d sizes=%s indexes=%s\n",
               d.sensor->name, d.nframes, d.read, d.bytes, static_cast<int>(d.mode.getPixelFormat()),
               d.mode.getResolutionX(), d.mode.getResolutionY(), d.sizes.c_str(), d.indexes.c_str());
        d.stream.stop();
        d.stream.destroy();
    }
    dev.close();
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
    if (argc == 4 && !strcmp(argv[1], "dump")) rc = cmd_dump(argv[2], argv[3]);
    else if (argc == 4 && !strcmp(argv[1], "rerecord")) rc = cmd_rerecord(argv[2], argv[3]);
    else fprintf(stderr, "usage: dump FILE OUTDIR | rerecord IN OUT\n");
    OpenNI::shutdown();
    return rc;
}
