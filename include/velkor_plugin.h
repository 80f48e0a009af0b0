/* The C interface of velkor's native plug-ins, ABI version 1.
 *
 * A truncation plug-in exports velkor_truncator_abi_version and velkor_truncator_keep, and optionally
 * velkor_truncator_keep_batch and the pair velkor_truncator_create / velkor_truncator_destroy.
 * A noise plug-in exports velkor_noise_abi_version and velkor_noise_damping_factor, and optionally
 * velkor_noise_damping_batch and the pair velkor_noise_create / velkor_noise_destroy.
 *
 * `state` is what the create function returned, or NULL when the plug-in exports none. Entry points
 * are called from several worker threads at once. */
#ifndef VELKOR_PLUGIN_H_
#define VELKOR_PLUGIN_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VELKOR_PLUGIN_ABI_VERSION 1u

/* Marks an entry point as exported, also when the plug-in is built with hidden visibility. */
#if defined(_WIN32)
#define VELKOR_PLUGIN_EXPORT __declspec(dllexport)
#else
#define VELKOR_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* Truncation plug-in. */
typedef uint32_t (*velkor_truncator_abi_version_fn)(void);
/* Nonzero keeps the term, zero discards it. */
typedef int32_t (*velkor_truncator_keep_fn)(void* state, uint32_t term_weight, double coeff_magnitude,
                                           uint32_t active_modes);
/* `config` is a NUL-terminated UTF-8 string or NULL; valid only during the call. */
typedef void* (*velkor_truncator_create_fn)(const char* config);
typedef void (*velkor_truncator_destroy_fn)(void* state);

/* Noise plug-in. */
typedef uint32_t (*velkor_noise_abi_version_fn)(void);
/* The factor that multiplies the coefficient of a term of that weight. */
typedef double (*velkor_noise_damping_factor_fn)(void* state, uint32_t term_weight, uint32_t active_modes);
/* Fills factors_out[0..n); returns 0 on success, anything else on failure. */
typedef int32_t (*velkor_noise_damping_batch_fn)(void* state, const uint32_t* term_weights,
                                                 const uint32_t* active_modes, double* factors_out, size_t n);
typedef void* (*velkor_noise_create_fn)(const char* config);
typedef void (*velkor_noise_destroy_fn)(void* state);

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_PLUGIN_H_ */
