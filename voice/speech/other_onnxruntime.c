/* A stand-in library for the version check's test: it exports the runtime's
 * entry point and reports another release. Its table is never reached. */
#include <stddef.h>
#include <stdint.h>

struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)(void);
};

static const void* no_api(uint32_t version) {
  (void)version;
  return NULL;
}
static const char* version_string(void) { return "1.27.0"; }

static const struct ApiBase kBase = {no_api, version_string};

const struct ApiBase* OrtGetApiBase(void) { return &kBase; }
