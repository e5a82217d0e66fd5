#!/usr/bin/env bash
# ThreadSanitizer (clang) over the one test that runs the library on two threads at once: two
# threads making and destroying modules through the C interface and the class. Only that test's
# executable is built (the main test executable replaces the global operator new, which the
# sanitizer's runtime defines too); any report fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/tsan
flags=-fsanitize=thread
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
  -DKESTRUNE_WERROR=ON -DKESTRUNE_BUILD_TOOLS=OFF -DKESTRUNE_BUILD_EXAMPLES=OFF \
  -DKESTRUNE_BUILD_FUZZ=OFF -DKESTRUNE_BUILD_BENCH=OFF >/dev/null
jobs=$(nproc)
((jobs <= 6)) || jobs=6
cmake --build "$build" --target kestrune_thread_tests -j"$jobs" >/dev/null

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"$build/tests/kestrune_thread_tests" --gtest_brief=1
echo "thread-sanitizer: no report"
