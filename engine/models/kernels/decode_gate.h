// decode_gate.h: the kernel that holds an armed decode pass until the host
// publishes its token (Qwen35::arm_step, engine/models/qwen35_step.cpp).
//
// decode_gate   0 u32 gate word (the first of the "decode gate" buffer)
//               1 u32 pass tokens (the row's token is written here)
//               2 u32 {epoch, waiting limit in microseconds}
//               grid (1, 1, 1); only the first part works
//   Waits until bits 20-31 of the gate word equal the epoch, then writes bits
//   0-19 as the token. It sleeps between looks, so the waiting worker does not
//   hold a core. When the limit passes first, it compare-exchanges the word it
//   last saw to epoch << 20 | 0xFFFFF (a word the host never stores, so the
//   host's own compare-exchange fails and it discards the pass) and writes
//   token 0; when that compare-exchange loses, the host has just published,
//   and the kernel takes the published token instead.
#pragma once
