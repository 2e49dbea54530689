/*
 * Holds the wording of the command and its answer in one place, so that client and server agree on
 * it whatever carries the text.
 */
#include "host/mtsim/command_reply.h"

#include <cstdio>

namespace qm::host {

std::string ChannelCommandText(int chid) { return "SET CHID " + std::to_string(chid); }

bool ParseChannelCommand(const std::string& text, int& chid) {
  // Text after the number is ignored: "SET CHID 12 x" gives 12.
  return std::sscanf(text.c_str(), "SET CHID %d", &chid) == 1;
}

std::string AnswerChannelCommand(const std::string& command,
                                 const CommandServer::Handler& handler) {
  int chid = 0;
  if (!ParseChannelCommand(command, chid)) return "ERROR malformed command '" + command + "'";
  std::string error;
  return handler(chid, error) ? "OK" : "ERROR " + error;
}

int ChannelReplyExitCode(const std::string& reply, int chid, std::string& message) {
  if (reply == "OK") {
    message = "channel " + std::to_string(chid) + " handed to the running mtsim";
    return 0;
  }
  // rfind from position 0 tests the prefix only; substr(6) skips "ERROR ".
  message = reply.rfind("ERROR ", 0) == 0 ? reply.substr(6) : "no answer from the running mtsim";
  return 1;
}

}  // namespace qm::host
