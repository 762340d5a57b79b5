#!/usr/bin/env bash
# Remakes the seed corpora of tests/fuzz/corpus from files the library writes
# (see make_corpus.cpp) and the sample archive. The regression inputs kept
# there (named regress-*) are left alone. Needs the fuzz build (build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
.venv/bin/ninja -C build/fuzz fuzz_make_corpus
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build/fuzz/tests/fuzz/fuzz_make_corpus tests/fuzz/corpus "$work/files" examples/archive
du -sh tests/fuzz/corpus/*
