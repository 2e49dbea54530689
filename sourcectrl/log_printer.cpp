#include "sourcectrl/log_printer.h"

#include <memory>

#include "common/log_writer.h"
#include "platform/text/text.h"

LogPrinter::LogPrinter(CQMGELogWriter* writer, std::FILE* out) : writer_(writer), out_(out) {}

LogPrinter::~LogPrinter() { Stop(); }

void LogPrinter::Start() {
  writer_->SetWakeEvent(&wake_);
  thread_ = std::thread([this] { Run(); });
}

void LogPrinter::Stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    wake_.Set();
    thread_.join();
    writer_->SetWakeEvent(nullptr);
  }
  Drain();
}

void LogPrinter::Drain() {
  auto record = std::make_unique<LogRecord>();
  while (writer_->PopMessage(record.get())) {
    const std::string line = qm::platform::Utf16ToUtf8(record->text) + "\n";
    std::fwrite(line.data(), 1, line.size(), out_);
  }
  std::fflush(out_);
}

void LogPrinter::Run() {
  while (!stopping_) {
    wake_.Wait(kDrainIntervalMs);
    wake_.Reset();
    Drain();
  }
}
