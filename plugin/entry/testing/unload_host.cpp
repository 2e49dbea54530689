// A minimal host for unload tests: loads a plug-in as MyTheatre does, starts it, closes it (unless
// --no-close), frees the library and keeps running until its standard input ends, so that
// whatever the plug-in left behind gets the chance to run in a process that outlived the unload.
//   unload_host PLUGIN.so [--no-close]
// Lines on standard output: "unloading", "unloaded", "still running" (then exit code 0).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/ipc/message_window.h"
#include "quillmarsh/plugin.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unload_host PLUGIN.so [--no-close]\n");
    return 2;
  }
  const bool close = !(argc >= 3 && std::strcmp(argv[2], "--no-close") == 0);
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "unload_host: %s\n", dlerror());
    return 2;
  }
  auto init = reinterpret_cast<DVBPLGInitFn>(dlsym(module, "DVBPLGInit"));
  auto closeFn = reinterpret_cast<DVBPLGCloseFn>(dlsym(module, "DVBPLGClose"));
  if (init == nullptr || closeFn == nullptr) {
    std::fprintf(stderr, "unload_host: the plug-in lacks DVBPLGInit or DVBPLGClose\n");
    return 2;
  }
  const qm::platform::WindowHandle window = qm::platform::CreateMessageWindow();
  init(0, window, 0);
  if (close) closeFn(0);
  std::printf("unloading\n");
  std::fflush(stdout);
  dlclose(module);
  std::printf("unloaded\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  qm::platform::DestroyMessageWindow(window);
  std::printf("still running\n");
  std::fflush(stdout);
  return 0;
}
