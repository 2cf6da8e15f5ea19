// Fuzzes the device URI parser ("usb://bus:port[:addr]",
// "eth://cid[:token]@addr", "file://path", plain file names) and the form a
// URI is logged in (the token of an eth URI masked), without opening
// anything. Input: the URI text (bytes after a NUL are not read).
//
// Seeds (fuzz/corpus/uri/): one URI of each kind, and near misses.
#include "zelox.h"
#include "zq_priv.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string uri(reinterpret_cast<const char *>(data), size);
    zelox_dev_if_info_t ifi;
    memset(&ifi, 0, sizeof(ifi));
    if (zq_uri_parse(uri.c_str(), &ifi)) {
        switch (ifi.type) {
        case DEV_IF_FILE:
            if (!ifi.info.fil.fname || strlen(ifi.info.fil.fname) > 256) abort();
            free(ifi.info.fil.fname);
            break;
        case DEV_IF_ETH:
            if (!memchr(ifi.info.eth.addr, 0, sizeof(ifi.info.eth.addr)) || ifi.info.eth.addr[0] == '\0') abort();
            break;
        case DEV_IF_USB: break;
        default: abort();
        }
    }
    char shown[600], tiny[8];
    zq_uri_redact(uri.c_str(), shown, sizeof(shown));
    zq_uri_redact(uri.c_str(), tiny, sizeof(tiny));
    if (!memchr(shown, 0, sizeof(shown)) || !memchr(tiny, 0, sizeof(tiny))) abort();
    return 0;
}
