// A provider that does not define the hook.
// Provided by: tests/kernel/ktest_runner.cpp
__weak void emergency_sync();
