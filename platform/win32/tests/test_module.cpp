// A small library for the module loader's tests: one export that says which
// copy answered.
extern "C" __attribute__((visibility("default"))) int TestModuleAnswer() { return 42; }
