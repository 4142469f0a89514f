// session.h: the server's loaded model.
//
// A Session owns the engine, the Deliberator made over it and the model
// record. The server shares it through a pointer (Server::current_session): a
// thread holding a copy keeps the whole session alive, even after `unload` or
// a new `load` replaced it; the last holder destroys it.
//
// Invariants:
//  - A session is made complete and only then published, so a published
//    session always has all three fields.
//  - Members are destroyed in reverse order: the model record, then the
//    Deliberator, then the engine, so the Deliberator (which gives its
//    sequences back to the engine) never outlives its engine.
#pragma once

#include <memory>

#include "engine/base/engine.h"
#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"

namespace kelvo {

struct Session {
  std::unique_ptr<Engine> engine;
  std::unique_ptr<runtime::Deliberator> deliberator;  // made over *engine
  // {id, arch, display_name, context_max, max_sequences, weight_bytes,
  //  state_bytes, vocab_size} of the engine's ModelInfo.
  json::Value model;
};

}  // namespace kelvo
