/* The host's DVBCore library, as the plug-in imports it, and the host channel list layout.
 * C-compatible. Callbacks run on the host's delivery threads; no callback of a filter runs after
 * DVBDelFilter has returned for it (except one already running on the calling thread itself). */
#ifndef QUILLMARSH_DVBCORE_H
#define QUILLMARSH_DVBCORE_H

#include <stddef.h>

#include "quillmarsh/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Filter kinds (first argument of DVBAddFilter); any value below 0x2000 is a PID. */
#define QM_DVB_FILTER_PROGRAM_STREAM 0x4000u
#define QM_DVB_FILTER_NOTIFICATIONS 0x4001u
#define QM_DVB_FILTER_RAW_TS 0x4002u
#define QM_DVB_PID_EIT 18u

/* Notification codes (second callback argument of a 0x4001 filter). */
#define QM_DVB_NOTIFY_0100 0x80000100u
#define QM_DVB_NOTIFY_SWITCH_DONE 0x80000101u

/* DVBSendFltMsg message that switches the host to a channel id. */
#define QM_DVB_MSG_SET_CHANNEL 0x90000003u

/* DVBParams request that fills the host channel list. */
#define QM_DVB_PARAMS_CHANNEL_LIST 15104u

/* Host window message and the command codes posted with it. */
#define QM_HOST_WINDOW_MESSAGE 3025u
#define QM_HOST_CMD_PLUGIN_STARTED 0x8F00008Du
#define QM_HOST_CMD_CLOSE 0x8F00006Fu

/* Data filters get (bytes, length, ignored); the notification filter gets (ignored, code,
 * ignored). The data pointer is pointer-sized here (32-bit on Windows). */
typedef void(QM_STDCALL* DVBFilterCallback)(const uint8_t* data, uint32_t length, uint32_t reserved);

/* Returns a nonzero handle on success, 0 when refused. */
QM_EXPORT uint32_t QM_STDCALL DVBAddFilter(uint32_t kindOrPid, DVBFilterCallback callback,
                                           uint32_t count, uint32_t a4, uint32_t a5, uint32_t a6);
QM_EXPORT int32_t QM_STDCALL DVBDelFilter(uint32_t handle);
QM_EXPORT int32_t QM_STDCALL DVBParams(void* buffer, uint32_t request);
QM_EXPORT int32_t QM_STDCALL DVBSendFltMsg(uint32_t target, uint32_t message, uint32_t param);

/* Host channel list filled by DVBParams(buffer, 15104); little-endian. */
#define QM_HCL_SIZE 69206u
#define QM_HCL_VALID 4u           /* 16 bits: nonzero when the answer is valid */
#define QM_HCL_CURRENT_INDEX 74u  /* 16 bits: index of the current channel record */
#define QM_HCL_RECORDS 76u        /* records of QM_HCL_RECORD_SIZE bytes */
#define QM_HCL_RECORD_SIZE 538u
#define QM_HCL_NETWORK_ID 69202u  /* 16 bits: network id of the current service */
#define QM_HCL_TS_ID 69204u       /* 16 bits: transport stream id of the current service */
#define QM_HCL_MAX_RECORDS ((QM_HCL_NETWORK_ID - QM_HCL_RECORDS) / QM_HCL_RECORD_SIZE)

/* Channel record, offsets from its start. */
#define QM_HCR_VALID 0u         /* 16 bits */
#define QM_HCR_PROGRAM 6u       /* 16 bits: service id */
#define QM_HCR_PMT_PID 8u       /* 16 bits */
#define QM_HCR_TELETEXT_PID 10u /* 16 bits */
#define QM_HCR_SERVICE_NAME 16u /* 64 bytes, code page text, NUL-terminated */
#define QM_HCR_PROVIDER_NAME 80u
#define QM_HCR_NAME_SIZE 64u
#define QM_HCR_PCR_PID 144u   /* 16 bits */
#define QM_HCR_VIDEO_PID 146u /* 16 bits, 0 for radio */
#define QM_HCR_AUDIO_TRACK 150u /* 8 bits: selected audio track */
#define QM_HCR_AUDIO_PIDS 152u  /* 16 bits per track */
#define QM_HCR_AUDIO_DESCS 184u /* 32 bits per track; low 4 bits: kind 0, 1 or 2 */
#define QM_HCR_MAX_AUDIO_TRACKS 16u
/* The host keeps two leading bytes before each name's text; readers skip them. */
#define QM_HCR_NAME_PREFIX 2u

#ifdef __cplusplus
static_assert(QM_HCL_MAX_RECORDS == 128, "128 channel records fit the list");
static_assert(QM_HCR_AUDIO_PIDS + 2 * QM_HCR_MAX_AUDIO_TRACKS == QM_HCR_AUDIO_DESCS, "audio PIDs");
static_assert(QM_HCR_AUDIO_DESCS + 4 * QM_HCR_MAX_AUDIO_TRACKS <= QM_HCL_RECORD_SIZE, "audio descs");
}
#endif

#endif
