// The library that tests/windows/missing_import.cpp imports and that no installation holds.
__declspec(dllexport) int qm_absent_library_call() {
    return 0;
}
