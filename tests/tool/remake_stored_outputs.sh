#!/bin/sh
# Re-makes the stored outputs of compositebus-sim in tests/tool/stored_outputs
# from the build given (default build/default): run it after a change that is
# meant to change what the tool prints, then read the difference before
# committing it. Run from the repository's root.
set -e
build=${1:-build/default}
cmake --build "$build" --target tool_tests
COMPOSITEBUS_REMAKE_STORED_OUTPUTS=1 "$build/tests/tool_tests" --gtest_filter='EveryInput/StoredToolOutputs.*'
git status --short tests/tool/stored_outputs
