#!/usr/bin/env bash
# The whole suite (unit and end-to-end tests, the fuzz corpus replays, the soak run) built with
# AddressSanitizer and UndefinedBehaviorSanitizer; LeakSanitizer checks every test process at its
# exit. Any report fails the test that made it, and so this step.
set -euo pipefail
cd "$(dirname "$0")/../.."

export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cmake --workflow --preset asan-ubsan
