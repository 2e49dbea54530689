/* TuningParams: a channel request as a sink passes it, and the record from which the converter
 * derives the output multiplex's identifiers and its terrestrial delivery system descriptor.
 * Eight signed 32-bit fields in this order. The codes are the field values of the DVB-T
 * terrestrial_delivery_system_descriptor:
 *   bandwidth          0 = 8 MHz, 1 = 7 MHz
 *   constellation      0 = QPSK, 1 = 16-QAM, 2 = 64-QAM
 *   hierarchy          0..3
 *   hp/lp code rate    0..4 = 1/2, 2/3, 3/4, 5/6, 7/8
 *   guard interval     0..3 = 1/32, 1/16, 1/8, 1/4
 *   transmission mode  0 = 2k, 1 = 8k
 * C-compatible; crosses the sink boundary by value or by pointer. */
#ifndef QUILLMARSH_TUNING_PARAMS_H
#define QUILLMARSH_TUNING_PARAMS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TuningParams {
  int32_t frequency;        /* Hz */
  int32_t bandwidth;        /* bandwidth code */
  int32_t constellation;    /* constellation code */
  int32_t hierarchy;        /* hierarchy code */
  int32_t hpCodeRate;       /* high-priority code rate code */
  int32_t lpCodeRate;       /* low-priority code rate code */
  int32_t guardInterval;    /* guard interval code */
  int32_t transmissionMode; /* transmission mode code */
} TuningParams;

enum {
  QM_TUNING_DEFAULT_FREQUENCY = 52000000, /* Hz */
  QM_TUNING_DEFAULT_BANDWIDTH = 1         /* 7 MHz */
};

/* The default record: frequency 52000000 Hz, bandwidth code 1, every other code 0. */
static inline TuningParams QMDefaultTuningParams(void) {
  TuningParams p;
  p.frequency = QM_TUNING_DEFAULT_FREQUENCY;
  p.bandwidth = QM_TUNING_DEFAULT_BANDWIDTH;
  p.constellation = 0;
  p.hierarchy = 0;
  p.hpCodeRate = 0;
  p.lpCodeRate = 0;
  p.guardInterval = 0;
  p.transmissionMode = 0;
  return p;
}

#ifdef __cplusplus
}
static_assert(sizeof(TuningParams) == 32, "eight 32-bit fields");
static_assert(offsetof(TuningParams, frequency) == 0);
static_assert(offsetof(TuningParams, bandwidth) == 4);
static_assert(offsetof(TuningParams, constellation) == 8);
static_assert(offsetof(TuningParams, hierarchy) == 12);
static_assert(offsetof(TuningParams, hpCodeRate) == 16);
static_assert(offsetof(TuningParams, lpCodeRate) == 20);
static_assert(offsetof(TuningParams, guardInterval) == 24);
static_assert(offsetof(TuningParams, transmissionMode) == 28);
#else
_Static_assert(sizeof(TuningParams) == 32, "eight 32-bit fields");
#endif

#endif
