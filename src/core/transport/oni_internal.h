// Layout constants shared by the ONI writer and reader.
#pragma once

#include "zq_bytes.h"

#include <cstdint>

namespace oni_detail {

constexpr char ONI_FILE_MAGIC[4] = {'N', 'I', '1', '0'};
constexpr char ONI_REC_MAGIC[4] = {'N', 'I', 'R', '\0'};
constexpr uint32_t ONI_FILE_HDR_SIZE = 24;
constexpr uint32_t ONI_REC_HDR_SIZE = 28;     // with the undo position
constexpr uint32_t ONI_REC_HDR_SIZE_OLD = 24; // version 1.0.0
constexpr uint32_t ONI_MAX_STRING = 256;      // string field length, NUL included

} // namespace oni_detail
