// mock_script.cpp: the script interface's defaults and the reply script.
#include "engine/mock/mock_script.h"

#include <utility>

#include "engine/mock/mock_options.h"

namespace kelvo {
namespace {

constexpr std::string_view kDefaultWords =
    "the a an and or but if then else of to in on at for with from by as is are was were be "
    "been it this that these those there here what which who how why when where yes no not all "
    "any some one two three four five six seven eight nine ten first last next more less most "
    "least good bad answer question reply user assistant system you your we our I my me they "
    "them their he she write writes written read model engine mock test short long same every "
    "time text token step Yes No None Option Answer Question";

// The opener of the model's own turn, and the empty think block that may
// follow it before the reply proper.
constexpr std::string_view kAssistantOpener = "<|im_start|>assistant\n";
constexpr std::string_view kEmptyThink = "<think>\n\n</think>\n\n";

}  // namespace

MockScript::~MockScript() = default;

MockVocabulary MockScript::vocabulary() const { return default_mock_vocabulary(); }

void MockScript::before_step(std::string_view /*prompt*/) const {}

MockVocabulary default_mock_vocabulary() {
  MockVocabulary v;
  v.texts.emplace_back(kDefaultWords);
  v.pieces = {".", ",", ":", ";", "?", "!", "\"", "\n", "\n\n", " (", ")", " -",
              "-", "'", "=", "[", "]", "/", "{", "}", ". ", ", ", "..."};
  for (char c = 'A'; c <= 'Z'; ++c) v.pieces.push_back(std::string{' ', c});
  for (char c = '0'; c <= '9'; ++c) v.pieces.push_back(std::string{' ', c});
  return v;
}

ReplyScript::ReplyScript(std::string reply_text, bool repeat_reply)
    : reply(std::move(reply_text)), repeat(repeat_reply) {}

MockVocabulary ReplyScript::vocabulary() const {
  MockVocabulary v = default_mock_vocabulary();
  v.texts.push_back(reply);
  return v;
}

MockNext ReplyScript::next(std::string_view prompt, const Tokenizer& /*tokenizer*/) const {
  MockNext out;
  const std::size_t at = prompt.rfind(kAssistantOpener);
  if (at == std::string_view::npos) return out;
  std::string_view tail = prompt.substr(at + kAssistantOpener.size());
  if (tail.size() > kEmptyThink.size() - 1 && tail.starts_with(kEmptyThink)) {
    tail.remove_prefix(kEmptyThink.size());
  }
  if (reply.empty()) return out;
  if (!repeat) {
    if (std::string_view(reply).starts_with(tail)) out.text = reply.substr(tail.size());
    return out;
  }
  // The tail must be "reply " repeated and cut anywhere; the answer finishes
  // the current unit and adds one whole unit, so the text never runs dry.
  const std::string unit = reply + " ";
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] != unit[i % unit.size()]) return out;
  }
  out.text = unit.substr(tail.size() % unit.size());
  out.text += unit;
  return out;
}

std::shared_ptr<const ReplyScript> make_reply_script(std::string_view options_text) {
  const mock::MockOptions o = mock::read_mock_options(options_text);
  return std::make_shared<const ReplyScript>(o.reply, o.repeat);
}

}  // namespace kelvo
