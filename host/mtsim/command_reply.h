// The parts of the channel command that both transports share (command_channel.h): the command
// text, the server's answer and the client's reading of it.
#pragma once

#include <string>

#include "host/mtsim/command_channel.h"

namespace qm::host {

// The text of a command and the parse of one: "SET CHID <n>".
std::string ChannelCommandText(int chid);
bool ParseChannelCommand(const std::string& text, int& chid);

// The server's answer to a command text: "OK", "ERROR <handler's reason>" or
// "ERROR malformed command '<text>'".
std::string AnswerChannelCommand(const std::string& command, const CommandServer::Handler& handler);

// The exit code and message of "mtsim /SET /CHID n" for the running instance's answer: "OK" gives
// 0, "ERROR <text>" gives 1 with <text>, anything else (no answer) gives 1.
int ChannelReplyExitCode(const std::string& reply, int chid, std::string& message);

}  // namespace qm::host
