/* A truncation plug-in for the tests. Keeps a term when term_weight + active_modes <= max_weight and
 * coeff_magnitude >= min_coeff; the config "<max_weight> <min_coeff>" sets both (default "3 0").
 * Compile-time switches select which entry points are exported, to exercise each refusal. */
#include <stdint.h>

#include "test_plugin_log.h"
#include "velkor_plugin.h"

#ifndef ABI_VERSION
#define ABI_VERSION 1
#endif

typedef struct {
  uint32_t max_weight;
  double min_coeff;
  char* config; /* NULL when created with a null config */
  char* log_path;
} TruncatorState;

__attribute__((unused)) static int32_t keep_with(uint32_t max_weight, double min_coeff, uint32_t w, double c, uint32_t modes) {
  return (uint64_t)w + modes <= max_weight && c >= min_coeff;
}

#ifdef HAS_VERSION
VELKOR_PLUGIN_EXPORT uint32_t velkor_truncator_abi_version(void) { return ABI_VERSION; }
#endif

#ifdef HAS_KEEP
VELKOR_PLUGIN_EXPORT int32_t velkor_truncator_keep(void* state, uint32_t term_weight, double coeff_magnitude,
                                                   uint32_t active_modes) {
  const TruncatorState* s = (const TruncatorState*)state;
  return s ? keep_with(s->max_weight, s->min_coeff, term_weight, coeff_magnitude, active_modes)
           : keep_with(3, 0.0, term_weight, coeff_magnitude, active_modes);
}
#endif

#ifdef HAS_BATCH
/* Exported only so that the loader records it; the engine never calls it. */
VELKOR_PLUGIN_EXPORT int32_t velkor_truncator_keep_batch(void* state) {
  (void)state;
  return -1;
}
#endif

#ifdef HAS_CREATE
VELKOR_PLUGIN_EXPORT void* velkor_truncator_create(const char* config) {
  TruncatorState* s = (TruncatorState*)calloc(1, sizeof(TruncatorState));
  if (!s) return NULL;
  s->max_weight = 3;
  s->min_coeff = 0.0;
  if (config) {
    unsigned w;
    double c;
    if (sscanf(config, "%u %lf", &w, &c) == 2) {
      s->max_weight = w;
      s->min_coeff = c;
    }
  }
  s->config = test_plugin_strdup(config);
  s->log_path = test_plugin_strdup(getenv("VELKOR_TEST_PLUGIN_LOG"));
  char line[512];
  if (config) {
    snprintf(line, sizeof line, "create truncator [%s]\n", config);
  } else {
    snprintf(line, sizeof line, "create truncator null\n");
  }
  test_plugin_log(s->log_path, line);
  return s;
}
#endif

#ifdef HAS_DESTROY
VELKOR_PLUGIN_EXPORT void velkor_truncator_destroy(void* state) {
  TruncatorState* s = (TruncatorState*)state;
  if (!s) return;
  char line[512];
  snprintf(line, sizeof line, "destroy truncator [%s]\n", s->config ? s->config : "null");
  test_plugin_log(s->log_path, line);
  free(s->config);
  free(s->log_path);
  free(s);
}
#endif
