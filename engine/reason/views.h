// views.h: looking at a request before answering it: what kind it is
// (`Reasoner::kind`), the points of view it needs (`Reasoner::views`), and
// the ways it can be read (`Reasoner::readings`).
//
//   reason::Reasoner r(engine);
//   reason::RequestKind k = r.kind(conversation, /*decisions=*/true, -1);
//   std::vector<std::string> v = r.views(conversation, 3, 120);  // "from the point of view of cost"
//   reason::Readings rd = r.readings(conversation, 8);
//   if (rd.ambiguous) ask_which(rd.readings);
//
// All three check the conversation first ("<name>: the conversation must
// end with a user message"), release every sequence they make before they
// return, and pass on the errors of the strategies they call (`choose`,
// `spread`). `views` throws "views: the engine has no free sequence" and
// answers an empty list when the engine is interrupted.
#pragma once

#include <string>
#include <vector>

namespace kelvo::reason {

// What kind of request the last message is.
struct RequestKind {
  int kind = 0;              // 0 a short definite answer, 1 advice/explanation/plan/writing, 2 a decision
  double p_question = 0;     // probability of kind 0
  double p_request = 0;      // of kind 1
  double p_decision = 0;     // of kind 2; 0 when decisions were not offered
  int reused_tokens = 0;     // prompt tokens `choose` took over from the caller's sequence
};

// The distinct readings of a request, most frequent first.
struct Readings {
  bool ambiguous = false;         // two or more distinct readings
  std::vector<std::string> readings;
  std::vector<int> counts;        // samples per reading, at the same index
  double seconds = 0;
};

// The option texts of `kind`, in index order.
extern const char* const kRequestKinds[3];

}  // namespace kelvo::reason
