// script_text.cpp: the scripted model's text generators.
//
// Every generator depends only on its arguments and the options, so the same
// question yields the same approach names, sentences and answers in every
// engine and run. Recordings of mock runs depend on these exact texts.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/mock/kelvo_script.h"
#include "engine/mock/script_find.h"
#include "engine/mock/script_tables.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/critique_prompts.h"
#include "engine/runtime/prompts/quote.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo {
namespace g = runtime::grammar;
using script::kLineTemplates;
using script::kNameWords;
using script::kTopicWords;
namespace {

// Replaces every `key` in `text`, resuming after each inserted value.
void replace_all(std::string& text, std::string_view key, std::string_view value) {
  // The search resumes past the inserted value, so a value that contains its own key, such as
  // "{n}" put in for "{n}", cannot loop for ever. The key must not be empty: an empty key matches
  // at each position and the loop would not end.
  for (std::size_t p = text.find(key); p != std::string::npos;
       p = text.find(key, p + value.size())) {
    text.replace(p, key.size(), value);
  }
}

// The sentence of template `m % 10` about `subject`, topics from m's higher
// bytes.
std::string template_sentence(std::uint64_t m, std::string_view subject) {
  // The shifts keep all the bits above them, and both topics can come out the same. For m = 131331
  // (0x020103) the template is 131331 % 10 = 1, {a} is topic 513 % 17 = 3, "demand", and {b} is
  // topic 2, "timing".
  return fill(kLineTemplates[m % kLineTemplates.size()], subject,
              kTopicWords[(m >> 8) % kTopicWords.size()],
              kTopicWords[(m >> 16) % kTopicWords.size()]);
}

// Joins a remembered fact to a reply.
constexpr std::string_view kKeepingInMind = "\n\nKeeping in mind: ";

}  // namespace

// The passes run in the order n, a, b over the growing text, so a placeholder inside an earlier
// value is filled by a later pass. With n = "{b}" and b = "cost", the template "{n}" becomes
// "cost". Changing the order changes such texts.
std::string fill(std::string_view tmpl, std::string_view n, std::string_view a,
                 std::string_view b) {
  std::string out(tmpl);
  replace_all(out, "{n}", n);
  replace_all(out, "{a}", a);
  replace_all(out, "{b}", b);
  return out;
}

std::string KelvoScript::name_for(std::string_view question, std::int32_t k) const {
  if (opts.misbehave) return "Bad Name " + std::to_string(k) + "!!";
  // k is widened to 64 bits before the multiplication so that a large k cannot overflow a 32-bit
  // int. The factor and offset give each k its own hash seed, apart from the seeds of
  // sentence_for, which uses k * 31.
  const std::uint64_t d =
      script_hash(question, static_cast<std::uint64_t>(static_cast<std::int64_t>(k) * 7919 + 17));
  // Bit 0 decides the length, and the word picks below start at bit 3, so they don't reuse it.
  const int words = (d & 1) ? 3 : 2;
  bool used[kNameWords.size()] = {};
  std::string name;
  for (int i = 0; i < words; ++i) {
    // A word already taken moves on to the next free one, wrapping at the end of the table. With d
    // = 0 both picks land on index 0, the second steps to 1, and the name is "cost-first". At most
    // two of the words are taken, so the search ends.
    std::size_t j = (d >> (8 * i + 3)) % kNameWords.size();
    while (used[j]) j = (j + 1) % kNameWords.size();
    used[j] = true;
    if (!name.empty()) name += '-';
    name += kNameWords[j];
  }
  return name;
}

std::string KelvoScript::sentence_for(std::string_view question, std::int32_t k) const {
  // The text has no full stop, so a reader that waits for the end of the sentence finds none.
  if (opts.misbehave) {
    return "this keeps going without ever ending and it has no full stop because the model "
           "ignores";
  }
  const std::uint64_t d =
      script_hash(question, static_cast<std::uint64_t>(static_cast<std::int64_t>(k) * 31));
  std::string out = "Decide by looking first at ";
  out += kTopicWords[d % kTopicWords.size()];
  out += ", the way ";
  out += name_for(question, k);
  out += " suggests.";
  return out;
}

std::string KelvoScript::line_text(std::string_view name, std::int32_t round) const {
  std::int32_t count = opts.line_sentences;
  // Without a fixed count, the name and round choose 5 to 12 sentences. For "a" in round 1, h
  // starts at 101, becomes (101 ^ 97) * 435 = 1740, and 1740 % 8 + 5 gives 9. The cast to unsigned
  // char keeps bytes above 127 the same on platforms where char is signed.
  if (count <= 0) {
    std::uint32_t h = static_cast<std::uint32_t>(round) * 101u;
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 435u;
    count = static_cast<std::int32_t>(h % 8) + 5;
  }
  std::string out;
  for (std::int32_t i = 0; i < count; ++i) {
    // Rounds are 1000 seeds apart, so sentence 2 of round 1 uses 1002 and rounds don't share seeds
    // while the count stays within 1000.
    const std::uint64_t seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(i) +
                                                          static_cast<std::int64_t>(round) * 1000);
    if (!out.empty()) out += ' ';
    out += template_sentence(script_hash(name, seed), name);
    if (i == 3) out += "\n\n";
  }
  return out;
}

std::string KelvoScript::studio_sentences(std::string_view text, std::uint64_t seed,
                                          std::int32_t count) const {
  // A larger count only appends sentences, since each depends on its own index. Unlike line_text,
  // there is no paragraph break after the fourth.
  std::string out;
  for (std::int32_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += template_sentence(script_hash(text, static_cast<std::uint64_t>(i) + seed * 1000), text);
  }
  return out;
}

std::string KelvoScript::studio_voice(std::string_view user) {
  // In order of preference. "Write it this way. " is the voice lead of
  // earlier studio prompts, still read so their recordings replay.
  const std::string_view markers[] = {g::kDistinctAngle, "Write it this way. ", g::kCritiquePhrase};
  // The order of the list decides, not the position in the text: a later marker is tried only when
  // the ones before it are absent.
  for (std::string_view m : markers) {
    const std::size_t at = user.find(m);
    if (at == std::string_view::npos) continue;
    const std::size_t start = at + m.size();
    const std::size_t end = user.find_first_of("\n:", start);
    return g::trim(
        user.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return "plain";
}

std::string KelvoScript::direct_text(std::string_view question) const {
  if (script::has(question, "capital of France")) return "The capital of France is Paris.";
  // An empty question takes the fixed topic 4, "the budget", instead of a hashed one.
  const std::size_t i = question.empty() ? 4 : script_hash(question) % kTopicWords.size();
  std::string out = "Here is the short answer: it depends on ";
  out += kTopicWords[i];
  out += ", and the simple choice is the right one here.";
  return out;
}

// Adds only the first list item after the heading; text comes back unchanged when the heading, the
// item or its content is absent.
std::string KelvoScript::with_fact(std::string_view text, std::string_view prompt) {
  const std::size_t heading = prompt.find(g::kSituationHeading);
  if (heading == std::string_view::npos) return std::string(text);
  const std::size_t item = prompt.find("\n- ", heading);
  if (item == std::string_view::npos) return std::string(text);
  const std::size_t start = item + 3;
  std::size_t end = prompt.find('\n', start);
  // npos is the largest size_t, so min picks whichever stop exists, and stays npos when neither
  // does.
  end = std::min(end, prompt.find(g::kImEnd, start));
  const std::string_view fact =
      prompt.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (fact.empty()) return std::string(text);
  std::string out(text);
  out += kKeepingInMind;
  out += fact;
  return out;
}

}  // namespace kelvo
