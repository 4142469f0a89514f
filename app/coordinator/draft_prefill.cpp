// draft_prefill.cpp: the next-answer prefill's triggers as the run events
// call them. The engine reads the next turn's prompt ahead only once the
// prefill itself is built; until then an ended run asks for nothing and a
// `prefill` event has nothing to end.
#include "app/coordinator/coordinator.h"

namespace kelvo::app {

void Coordinator::readAnswerAhead(const std::string&) {}

void Coordinator::prefillDone() { draftInFlight_ = false; }

}  // namespace kelvo::app
