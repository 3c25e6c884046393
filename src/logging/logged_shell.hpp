// A shell that writes a log record for each event before passing it on unchanged.
#pragma once

#include <memory>

#include "core/shell.hpp"
#include "logging/log.hpp"
#include "logging/records.hpp"

namespace logging {

class LoggedShell final : public core::Shell {
 public:
  LoggedShell(core::Shell& inner, std::shared_ptr<Log> log) : inner_(inner), log_(std::move(log)) {}

  void emit(std::string_view event, const core::Json& payload) override {
    if (auto record = recorder_.record(event, payload)) log_->write(record->level, record->text);
    inner_.emit(event, payload);
  }
  std::shared_ptr<core::MainWindow> main_window() override { return inner_.main_window(); }
  core::Status open_url(const std::string& url) override { return inner_.open_url(url); }
  core::Status open_url_reporting(const std::string& url,
                                  std::function<void(const std::string& error)> on_failure) override {
    return inner_.open_url_reporting(url, std::move(on_failure));
  }
  core::Status open_path(const std::string& path) override { return inner_.open_path(path); }

 private:
  core::Shell& inner_;
  std::shared_ptr<Log> log_;
  EventRecorder recorder_;
};

}  // namespace logging
