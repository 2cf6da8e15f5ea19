// The log line of an exception a boundary caught (see zq_nothrow.h).
#include "zq_nothrow.h"

#include "zq_internal.h"

#include <new>

void zq_log_caught(const char *tag) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]out of memory\n", tag);
    } catch (...) {
        zq_log(nullptr, LOG_LEVEL_ERROR, "ERR", "[%s]unexpected exception\n", tag);
    }
}
