// The calling thread's last error code (GetLastError/SetLastError).
// Functions of the platform layer that document it set a Windows-style code on failure (and on
// some successes: ERROR_ALREADY_EXISTS when a "create" opened an existing named object).
// POSIX errno values are mapped by ErrnoToWindowsError; an errno without a Windows counterpart
// becomes ERROR_GEN_FAILURE. Thread-local, like on Windows.
#pragma once

#include <cstdint>

namespace qm::platform {

inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_BAD_FORMAT = 11;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_DIRECTORY = 267;
inline constexpr std::uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;

std::uint32_t GetLastError();
void SetLastError(std::uint32_t code);

// ENOENT -> ERROR_FILE_NOT_FOUND, EACCES/EPERM -> ERROR_ACCESS_DENIED, ENOMEM ->
// ERROR_NOT_ENOUGH_MEMORY, EINVAL/ESRCH -> ERROR_INVALID_PARAMETER, EBADF -> ERROR_INVALID_HANDLE,
// EMFILE/ENFILE -> ERROR_TOO_MANY_OPEN_FILES, ENOEXEC -> ERROR_BAD_FORMAT, ENOTDIR ->
// ERROR_PATH_NOT_FOUND, EEXIST -> ERROR_ALREADY_EXISTS, 0 -> ERROR_SUCCESS, others ->
// ERROR_GEN_FAILURE.
std::uint32_t ErrnoToWindowsError(int error);

// SetLastError(ErrnoToWindowsError(error)).
void SetLastErrorFromErrno(int error);

}  // namespace qm::platform
