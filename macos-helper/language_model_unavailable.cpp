// language_model_unavailable.cpp: the on-device model on a platform that has
// none. `system_supported` is false, so the bridge answers "os" and
// "unavailable" without asking for anything else.
#include "macos-helper/language_model.h"

namespace kelvo::helper::ondevice {
namespace {

class NoSession final : public Session {
 public:
  std::string respond(const std::string&, const GenerationOptions&) override { fail(); }
  std::string respond(const std::string&, const DynamicSchema&, bool, const GenerationOptions&) override { fail(); }

 private:
  [[noreturn]] static void fail() {
    throw GenerationError(GenerationError::Kind::kOther, "This system has no on-device language model");
  }
};

class UnavailableModel final : public LanguageModel {
 public:
  bool system_supported() override { return false; }
  Availability availability() override { return Availability::kOther; }
  std::unique_ptr<Session> make_session(const std::string&) override { return std::make_unique<NoSession>(); }
};

}  // namespace

LanguageModel& unavailable_language_model() {
  static UnavailableModel* model = new UnavailableModel;  // never destroyed: threads may use it at exit
  return *model;
}

}  // namespace kelvo::helper::ondevice
