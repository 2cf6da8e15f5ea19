// Recording hooks: no recording is written yet, so they only keep the
// state they are given consistent.
#include "zq_rec.h"

namespace zqrec {

void _zelox_cap_replay_start(zelox_dev_priv_t *) {}

void _zelox_cap_replay_stop(zelox_dev_priv_t *) { ZQ_LOGT("[%s]disable replay saving\n"); }

void _zelox_cap_replay_batch(zelox_dev_priv_t *, const uint8_t *, uint32_t, uint32_t,
                             const zelox_frame_info_t *) {}

void _zelox_cap_replay_prop_int(zelox_dev_priv_t *, const char *, int64_t) {}

void _zelox_cap_replay_prop_general(zelox_dev_priv_t *, const char *, const void *, uint32_t) {}

void _zelox_cap_replay_meta_intg(zelox_dev_priv_t *, uint32_t) {}

void _zelox_cap_replay_decoded(zelox_dev_priv_t *, int, const uint16_t *, uint32_t,
                               const zelox_frame_info_t *) {}

void _zelox_cap_replay_close(zelox_dev_priv_t *) {}

} // namespace zqrec
