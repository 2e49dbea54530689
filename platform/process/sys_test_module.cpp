// A loadable module for the module tests of platform_sys_test.
extern "C" __attribute__((visibility("default"))) int QmSysTestModuleAnswer() { return 42; }
