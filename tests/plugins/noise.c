/* A noise plug-in for the tests. The factor of a term is exp(-rate * term_weight) / (1 + active_modes);
 * the config "<rate>" sets the rate (default 0.1). The batch entry point fills the same factors, or,
 * with BATCH_FAILS, scribbles over the output and reports failure. Calls are counted for the kernel
 * tests (velkor_test_noise_calls). */
#include <math.h>
#include <stdint.h>

#include "test_plugin_log.h"
#include "velkor_plugin.h"

#ifndef ABI_VERSION
/* A build may define ABI_VERSION beforehand to make the plug-in report another number. */
#define ABI_VERSION 1
#endif

/* Both strings are heap copies owned by the state and freed in velkor_noise_destroy. config stays
   NULL when the plug-in was created with a null config. */
typedef struct {
  double rate;
  char* config;
  char* log_path;
} NoiseState;

/* Shared by all states in the process and updated atomically, so calls from several threads are
   all counted. */
static uint64_t g_factor_calls, g_batch_calls, g_batch_rows;

/* With rate 0.1, weight 2 and 1 active mode this gives exp(-0.2) / 2, about 0.409. The attribute
   covers builds that export neither entry point using it. */
__attribute__((unused)) static double factor_with(double rate, uint32_t w, uint32_t modes) {
  return exp(-rate * (double)w) / (1.0 + (double)modes);
}

/* A null state falls back to the same rate that velkor_noise_create starts from. */
__attribute__((unused)) static double rate_of(const void* state) { return state ? ((const NoiseState*)state)->rate : 0.1; }

/* 0: damping_factor calls, 1: batch calls, 2: rows passed to batch calls. */
VELKOR_PLUGIN_EXPORT uint64_t velkor_test_noise_calls(int which) {
  switch (which) {
    case 0: return __atomic_load_n(&g_factor_calls, __ATOMIC_SEQ_CST);
    case 1: return __atomic_load_n(&g_batch_calls, __ATOMIC_SEQ_CST);
    default: return __atomic_load_n(&g_batch_rows, __ATOMIC_SEQ_CST);
  }
}

/* The three stores are separate, so reset only while no factor or batch call is running if the
   counts must agree. */
VELKOR_PLUGIN_EXPORT void velkor_test_noise_reset_calls(void) {
  __atomic_store_n(&g_factor_calls, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_batch_calls, 0, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_batch_rows, 0, __ATOMIC_SEQ_CST);
}

#ifdef HAS_VERSION
VELKOR_PLUGIN_EXPORT uint32_t velkor_noise_abi_version(void) { return ABI_VERSION; }
#endif

#ifdef HAS_DAMPING
VELKOR_PLUGIN_EXPORT double velkor_noise_damping_factor(void* state, uint32_t term_weight, uint32_t active_modes) {
  __atomic_add_fetch(&g_factor_calls, 1, __ATOMIC_SEQ_CST);
  return factor_with(rate_of(state), term_weight, active_modes);
}
#endif

#ifdef HAS_BATCH
VELKOR_PLUGIN_EXPORT int32_t velkor_noise_damping_batch(void* state, const uint32_t* term_weights,
                                                        const uint32_t* active_modes, double* factors_out,
                                                        size_t n) {
  /* Counted before the outcome is decided, so failing batches show up in the call and row counts
     too. */
  __atomic_add_fetch(&g_batch_calls, 1, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&g_batch_rows, n, __ATOMIC_SEQ_CST);
#ifdef BATCH_FAILS
  /* With a rate of zero or more a real factor never exceeds 1, so 12345.0 stands out if a caller
     uses the output despite the nonzero return. */
  for (size_t i = 0; i < n; ++i) factors_out[i] = 12345.0;
  return 1;
#else
  double rate = rate_of(state);
  for (size_t i = 0; i < n; ++i) factors_out[i] = factor_with(rate, term_weights[i], active_modes[i]);
  return 0;
#endif
}
#endif

#ifdef HAS_CREATE
VELKOR_PLUGIN_EXPORT void* velkor_noise_create(const char* config) {
  NoiseState* s = (NoiseState*)calloc(1, sizeof(NoiseState));
  if (!s) return NULL;
  s->rate = 0.1;
  double r;
  /* Text that does not start with a number leaves the default rate in place. */
  if (config && sscanf(config, "%lf", &r) == 1) s->rate = r;
  s->config = test_plugin_strdup(config);
  /* The path is copied now, so the destroy line goes to the same file even if the environment
     changes in between. */
  s->log_path = test_plugin_strdup(getenv("VELKOR_TEST_PLUGIN_LOG"));
  char line[512];
  if (config) {
    snprintf(line, sizeof line, "create noise [%s]\n", config);
  } else {
    snprintf(line, sizeof line, "create noise null\n");
  }
  test_plugin_log(s->log_path, line);
  return s;
}
#endif

#ifdef HAS_DESTROY
VELKOR_PLUGIN_EXPORT void velkor_noise_destroy(void* state) {
  NoiseState* s = (NoiseState*)state;
  if (!s) return;
  char line[512];
  snprintf(line, sizeof line, "destroy noise [%s]\n", s->config ? s->config : "null");
  /* Logging has to precede the frees, since it reads log_path. */
  test_plugin_log(s->log_path, line);
  free(s->config);
  free(s->log_path);
  free(s);
}
#endif
