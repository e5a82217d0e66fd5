#!/usr/bin/env bash
# The benchmarks' dependencies, each made missing in turn (CMAKE_DISABLE_FIND_PACKAGE_*): the
# configure fails with one line that names the package to install.
#
#   bench_dependencies_test.sh CMAKE BENCH_DIR
set -euo pipefail

cmake=$1
bench=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# bench/ alone, as the project adds it: its checks come before anything it needs of the project.
cat >"$work/CMakeLists.txt" <<END
cmake_minimum_required(VERSION 3.25)
project(bench_dependencies CXX)
add_subdirectory("$bench" bench)
END

failures=0
while read -r package debian; do
  rm -rf "$work/build"
  if "$cmake" -S "$work" -B "$work/build" "-DCMAKE_DISABLE_FIND_PACKAGE_$package=ON" \
    >"$work/out" 2>&1; then
    echo "$package missing: the configure passed"
    failures=$((failures + 1))
    continue
  fi
  # The other dependency missing as well: its line comes first, and this case says nothing.
  if grep -q "not found: install" "$work/out" && ! grep -q "install $debian " "$work/out"; then
    echo "$package: not checked, another dependency is missing here"
    continue
  fi
  lines=$(grep -c "not found: install $debian (or -DKESTRUNE_BUILD_BENCH=OFF)\$" "$work/out" || true)
  if [ "$lines" != 1 ]; then
    echo "$package missing: no one line that names $debian:"
    cat "$work/out"
    failures=$((failures + 1))
  fi
done <<END
benchmark libbenchmark-dev
OpenSSL libssl-dev
END
exit "$failures"
