#!/bin/sh
# Runs test cases on a real, small file system: a tmpfs of the given size, mounted in a private
# mount namespace (a user namespace maps the caller to root there, so no privilege is needed
# outside), named to the test by QM_SMALL_TMPFS. A write there meets ENOSPC once the tmpfs is
# full, and the test may remount it read-only (EROFS), as a full or read-only disk answers.
# Nothing is mounted outside the namespace. Exit 77 (skipped) when namespaces cannot be made.
# usage: small_fs_run.sh SIZE GTEST_FILTER TEST_BINARY
set -u
size=$1
filter=$2
test_binary=$3
if ! unshare -Urm true 2>/dev/null; then
  echo "SKIP: cannot create a user and mount namespace here (unshare -Urm)"
  exit 77
fi
exec unshare -Urm sh -c '
  size=$1; filter=$2; test_binary=$3
  dir=$(mktemp -d "${TMPDIR:-/tmp}/qm-small-fs-XXXXXX") || exit 1
  if ! mount -t tmpfs -o "size=$size" tmpfs "$dir"; then
    echo "SKIP: cannot mount a tmpfs in the namespace"
    rmdir "$dir"
    exit 77
  fi
  QM_SMALL_TMPFS="$dir" "$test_binary" --gtest_filter="$filter"
  rc=$?
  umount "$dir"
  rmdir "$dir"
  exit $rc' sh "$size" "$filter" "$test_binary"
