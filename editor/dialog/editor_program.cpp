#include "editor/dialog/editor_program.h"

#include <cstdio>
#include <cstdlib>

#include "common/log_writer.h"
#include "editor/dialog/message_boxes.h"
#include "platform/process/paths.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace {

// Where the settings to fix live: the registry file on Linux, the registry itself on Windows.
std::string RegistryFile() {
#ifdef _WIN32
  return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quillmarsh";
#else
  const char* path = std::getenv(qm::platform::kRegistryFileVariable);
  return path != nullptr && *path != '\0' ? path : qm::platform::kDefaultRegistryFile;
#endif
}

}  // namespace

int RunChannelEditor(CQMMTSettings& settings) {
  CQMEDEditorModel model(settings);
  if (!model.Load()) {
    const std::string path = qm::platform::ToNativePath(model.FrequencyMapPath());
    QMLog(LogLevel::Error,
          u"Error. QuillChannelEditor::Start. Cannot read the frequency map file \"%s\".",
          model.FrequencyMapPath().c_str());
    std::fprintf(stderr,
                 "QuillChannelEditor: cannot read the frequency map file \"%s\": check \"Install "
                 "path\" and \"FrequencyMapFile\" (key Sources\\MyTheatre) in %s\n",
                 path.c_str(), RegistryFile().c_str());
    qm::editor::ShowErrorMessage(qm::editor::kMessageCannotFindMapFile);
    return 1;
  }
  if (!model.ChannelDatabaseRead()) {
    const std::string dir = qm::platform::ToNativePath(model.ChannelDatabaseDir());
    QMLog(LogLevel::Warning,
          u"Warning. QuillChannelEditor::Start. Cannot read channels.mdb in \"%s\".",
          model.ChannelDatabaseDir().c_str());
    std::fprintf(stderr,
                 "QuillChannelEditor: cannot read channels.mdb in \"%s\": check \"ExecutableDir\" "
                 "(key Sources\\MyTheatre) in %s; the favourite channel list stays empty\n",
                 dir.c_str(), RegistryFile().c_str());
  }
  RunEditorDialog(model);
  return 1;
}
