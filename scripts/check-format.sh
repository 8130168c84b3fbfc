#!/usr/bin/env bash
# Fails, naming each file, when a C or C++ source of the repository differs from .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
