// Placeholder table: the backend is not built yet, so it opens nothing.
#include "zq_ll_backends.h"

namespace {
bool file_ll_init() { return true; }
void file_ll_uninit() {}
} // namespace

extern "C" const zelox_ll_ops_t file_ll_ops = {
    file_ll_init, file_ll_uninit, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nullptr,       nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,      nullptr,       nullptr, nullptr, nullptr,
};
