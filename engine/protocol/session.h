// session.h: the server's loaded model.
//
// A Session owns the engine, the Deliberator made over it and the model record;
// the server shares it through a pointer so that a thread holding a copy keeps
// it alive. Until model loading exists the server never holds one.
#pragma once

namespace kelvo {

struct Session;

}  // namespace kelvo
