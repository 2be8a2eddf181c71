// Library-internal side of the telemetry ring: the emission step that blocks
// publish through, and a test hook for the ring's system calls.
#pragma once

#include "quenra/quenra.h"

// One emission attempt of value under probe (the caller has checked
// probe <= 63; an id that is in range but unregistered still writes a record).
// Applies the probe's decimation, writes one record or counts a drop when the
// ring is full. Never blocks, allocates or makes a system call. NULL: nothing.
void qn_tlm_emit(qn_tlm_t *t, unsigned probe, float value) noexcept;

namespace qn {
namespace testing {
// After `count` more successful system calls of ring creation (memory file,
// length, reservation, mappings, ring state), the next one fails; negative
// disables.
// Single-threaded use only, like fail_allocations_after.
void fail_tlm_syscalls_after(long count) noexcept;
}  // namespace testing
}  // namespace qn
