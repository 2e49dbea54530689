/* Calling convention and character type shared by every interface that crosses a
 * library boundary (plug-in exports, sink contract, source control, host DVBCore).
 * C-compatible. On 32-bit Windows QM_STDCALL is __stdcall; here it expands to nothing. */
#ifndef QUILLMARSH_ABI_H
#define QUILLMARSH_ABI_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define QM_STDCALL __stdcall
#else
#define QM_STDCALL
#endif

#ifdef __cplusplus
#define QM_EXTERN_C extern "C"
typedef char16_t QM_WCHAR; /* a UTF-16 code unit, Windows' WCHAR */
#else
#define QM_EXTERN_C
typedef uint16_t QM_WCHAR;
#endif

/* A C entry point other modules call. On Windows the .def file of each DLL lists its exports,
 * so the mark is empty there. */
#ifdef _WIN32
#define QM_EXPORT
#else
#define QM_EXPORT __attribute__((visibility("default")))
#endif

#endif
