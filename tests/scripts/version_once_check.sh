#!/usr/bin/env bash
# The version is set once, in the project's CMakeLists.txt, and reaches the
# program as BRINDLE_VERSION: no source file of the program writes it out, so
# a new version can never leave an old one behind in a banner or a header.
#   version_once_check.sh <repository root> <version>
set -eu
root=$1
version=$2
status=0
found=$(cd "$root" && grep -rnwF --include='*.c' --include='*.cpp' --include='*.h' --include='*.cu' --include='*.cuh' \
  -- "$version" api core legacy mining pool xelis) || status=$?
if [ $status -gt 1 ]; then
  echo "cannot search the sources in $root"
  exit 1
fi
if [ -n "$found" ]; then
  echo "version $version written out in the sources:"
  echo "$found"
  exit 1
fi
echo "no source file writes out version $version"
